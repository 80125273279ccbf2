// The management pages post their forms in place: the form's own answer is
// a bare page, so its message is shown beside the form instead, and the
// selection lists and tables of the page are refreshed from the server.
// A refused change keeps what was typed and is shown as an error; a
// success empties the form. Changes that would lock the administrator out,
// short passwords, groups without privileges and limits whose URL does not
// begin with "/" are asked about first. Without script the forms post as
// plain forms and the answer page is shown.
"use strict";

function umAnswer(html) {
  const doc = new DOMParser().parseFromString(html, "text/html");
  const text = (doc.body ? doc.body.innerText || doc.body.textContent : html).trim();
  const marked = doc.querySelector("[data-result]");
  let ok;
  if (marked) {
    ok = marked.getAttribute("data-result") === "ok";
  } else {
    // The older forms' texts: each refusal begins with one of these words.
    ok = !/^(ERROR|Unable|Confirmation|No |Invalid|Access Error|Document Error)|Cancelled\.?$/i.test(text);
  }
  return { text, ok };
}

function umCurrentUser() {
  const meta = document.querySelector('meta[name="um-user"]');
  return meta ? meta.content : "";
}

async function umRefresh() {
  const answer = await fetch(location.pathname, { credentials: "same-origin" });
  if (!answer.ok) return;
  const doc = new DOMParser().parseFromString(await answer.text(), "text/html");
  const fresh = doc.querySelectorAll("form[data-um]:not(table form)");
  document.querySelectorAll("form[data-um]:not(table form)").forEach((form, i) => {
    if (!fresh[i]) return;
    const oldLists = form.querySelectorAll("select");
    const newLists = fresh[i].querySelectorAll("select");
    oldLists.forEach((list, j) => {
      if (newLists[j] && list.multiple === newLists[j].multiple && list.name === newLists[j].name
          && list.name !== "method" && list.name !== "privilege") {
        list.replaceWith(document.importNode(newLists[j], true));
      }
    });
  });
  doc.querySelectorAll("table[data-um-table]").forEach((table) => {
    const mine = document.querySelector('table[data-um-table="' + table.dataset.umTable + '"]');
    if (!mine) return;
    // The messages shown in the old rows stay with the same form of the new.
    const key = (f) => f.getAttribute("action") + " " + ((f.querySelector("[name=user]") || {}).value || "");
    const shown = new Map();
    mine.querySelectorAll("form[data-um]").forEach((f) => {
      const st = f.querySelector("[role=status]");
      if (st && !st.hidden) shown.set(key(f), st);
    });
    const copy = document.importNode(table, true);
    copy.querySelectorAll("form[data-um]").forEach((f) => {
      f.addEventListener("submit", umSubmit);
      const old = shown.get(key(f));
      const st = f.querySelector("[role=status]");
      if (old && st) st.replaceWith(old);
    });
    mine.replaceWith(copy);
  });
}

// The question to ask before posting form, or null.
function umWarning(form) {
  const action = form.getAttribute("action");
  const me = umCurrentUser();
  const field = (name) => form.querySelector('[name="' + name + '"]');
  const pw = field("password");
  if (pw && pw.value.length > 0 && pw.value.length < 8 && /AddUser|ResetPassword/.test(action)) {
    return "This password is shorter than 8 characters. Use it anyway?";
  }
  if (/AddGroup/.test(action)) {
    const priv = field("privilege");
    if (priv && priv.selectedOptions.length === 0) {
      return "This group has no privileges: its users will pass no access check. Add it anyway?";
    }
  }
  if (/AddAccessLimit/.test(action)) {
    const url = field("url");
    if (url && url.value !== "" && !url.value.startsWith("/")) {
      return "This URL does not begin with \"/\", so it protects nothing a browser asks for. Add it anyway?";
    }
  }
  const user = field("user");
  if (me && user && user.value === me) {
    if (/SetUserEnabled/.test(action) && field("enabled") && field("enabled").value === "0") {
      return "You are about to disable your own user: you will be locked out. Go on?";
    }
    if (/SetUserGroup/.test(action)) {
      return "You are about to change your own group: you may lose access to user management. Go on?";
    }
    if (/DeleteUser/.test(action)) {
      return "You are about to delete your own user: you will be locked out. Go on?";
    }
  }
  return null;
}

async function umSubmit(event) {
  const form = event.target;
  event.preventDefault();
  const warning = umWarning(form);
  if (warning && !window.confirm(warning)) return;
  const status = form.querySelector("[role=status]");
  const button = form.querySelector("button");
  button.disabled = true;
  try {
    const answer = await fetch(form.action, {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams(new FormData(form)).toString(),
    });
    const result = umAnswer(await answer.text());
    const ok = answer.ok && result.ok;
    status.textContent = result.text;
    status.classList.toggle("error", !ok);
    status.classList.toggle("ok", ok);
    status.hidden = false;
    if (ok) {
      form.querySelectorAll("input[type=text], input[type=password]").forEach((f) => { f.value = ""; });
      form.querySelectorAll("input[name=ok][type=checkbox]").forEach((f) => { f.checked = false; });
      form.querySelectorAll("select[multiple] option").forEach((o) => { o.selected = false; });
      await umRefresh();
    }
  } catch (e) {
    status.textContent = "The agent could not be reached: " + e.message;
    status.classList.add("error");
    status.hidden = false;
  } finally {
    button.disabled = false;
  }
}

document.querySelectorAll("form[data-um]").forEach((form) => {
  form.addEventListener("submit", umSubmit);
});
