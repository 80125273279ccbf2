// The management pages post their forms in place: the form's own answer is
// a bare page, so its message is shown beside the form instead, and the
// selection lists of the page are refreshed from the server. Without
// script the forms post as plain forms and the answer page is shown.
"use strict";

function umMessage(html) {
  const doc = new DOMParser().parseFromString(html, "text/html");
  return (doc.body ? doc.body.innerText || doc.body.textContent : html).trim();
}

async function umRefreshLists() {
  const answer = await fetch(location.pathname, { credentials: "same-origin" });
  if (!answer.ok) return;
  const doc = new DOMParser().parseFromString(await answer.text(), "text/html");
  const fresh = doc.querySelectorAll("form[data-um]");
  document.querySelectorAll("form[data-um]").forEach((form, i) => {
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
}

async function umSubmit(event) {
  const form = event.target;
  event.preventDefault();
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
    status.textContent = umMessage(await answer.text());
    status.hidden = false;
    form.querySelectorAll("input[type=text], input[type=password]").forEach((f) => { f.value = ""; });
    form.querySelectorAll("input[name=ok][type=checkbox]").forEach((f) => { f.checked = false; });
    await umRefreshLists();
  } catch (e) {
    status.textContent = "The agent could not be reached: " + e.message;
    status.hidden = false;
  } finally {
    button.disabled = false;
  }
}

document.querySelectorAll("form[data-um]").forEach((form) => {
  form.addEventListener("submit", umSubmit);
});
