-- wrk script for bench/http/auth.sh: every request carries a Digest
-- response with qop and a new nc, as a browser sends it, so that none is
-- refused as a replay. The responses are computed beforehand (the load tool
-- has no MD5): thread i reads its nonce and then, for nc 1, 2, ..., the nc
-- and its response (8 and 32 hex digits) from DIR/tI.txt. Each request is
-- one concatenation, so that the load tool adds little to a request's time.
-- usage: wrk ... -s digest.lua URL -- DIR PATH USER REALM OPAQUE HOST
local threads = 0
function setup(thread)
    thread:set("id", threads)
    threads = threads + 1
end

local count, n, data, head, mid, tail
function init(args)
    local f = assert(io.open(args[1] .. "/t" .. id .. ".txt"))
    local nonce = f:read("*l")
    data = f:read("*a")
    f:close()
    n = math.floor(#data / 40)
    count = 0
    head = "GET " .. args[2] .. " HTTP/1.1\r\nHost: " .. args[6] ..
        "\r\nConnection: close\r\nAuthorization: Digest username=\"" .. args[3] ..
        "\", realm=\"" .. args[4] .. "\", nonce=\"" .. nonce .. "\", uri=\"" .. args[2] ..
        "\", qop=auth, nc="
    mid = ", cnonce=\"0a4f113b\", response=\""
    tail = "\", opaque=\"" .. args[5] .. "\"\r\n\r\n"
end

function request()
    -- Past the last one the nc values come round again: refused as
    -- replays, they show as non-2xx answers.
    count = count % n + 1
    local at = count * 40 - 39
    return head .. data:sub(at, at + 7) .. mid .. data:sub(at + 8, at + 39) .. tail
end
