-- wrk script for bench/http/auth.sh: every request carries a Digest
-- response with qop and a new nc, as a browser sends it, so that none is
-- refused as a replay. The responses are computed beforehand (the load tool
-- has no MD5): thread i reads its nonce and its responses for nc 1, 2, ...
-- from DIR/tI.txt (first line the nonce, then 32 hex digits per nc).
-- usage: wrk ... -s digest.lua URL -- DIR PATH USER REALM OPAQUE
local threads = 0
function setup(thread)
    thread:set("id", threads)
    threads = threads + 1
end

local count, n, nonce, data, path, head, tail
function init(args)
    local f = assert(io.open(args[1] .. "/t" .. id .. ".txt"))
    nonce = f:read("*l")
    data = f:read("*a")
    f:close()
    n = math.floor(#data / 32)
    count = 0
    path = args[2]
    head = 'Digest username="' .. args[3] .. '", realm="' .. args[4] .. '", nonce="' .. nonce ..
        '", uri="' .. path .. '", qop=auth, nc='
    tail = '", opaque="' .. args[5] .. '"'
end

function request()
    -- Past the last one the nc values come round again: refused as
    -- replays, they show as non-2xx answers.
    count = count % n + 1
    local response = data:sub(count * 32 - 31, count * 32)
    return wrk.format("GET", path, {
        ["Connection"] = "close",
        ["Authorization"] = head .. string.format("%08x", count) .. ', cnonce="0a4f113b", response="' ..
            response .. tail,
    })
end
