-- The request of one scenario, and a machine-readable summary at the end.
-- Configured from the environment:
--   BENCH_PATH      request path (default /)
--   BENCH_HEADER    one extra header line, "Name: value" (optional)
--   BENCH_PIPELINE  requests sent back to back per batch (default 1)
--   BENCH_HTTP10    "1": HTTP/1.0 requests without keep-alive, so that every
--                   request travels on a new connection

local path = os.getenv("BENCH_PATH") or "/"
local header = os.getenv("BENCH_HEADER") or ""
local depth = tonumber(os.getenv("BENCH_PIPELINE") or "1")
local http10 = os.getenv("BENCH_HTTP10") == "1"

wrk.path = path
if header ~= "" then
  local name, value = header:match("^([^:]+):%s*(.*)$")
  wrk.headers[name] = value
end

if http10 or depth > 1 then
  local batch
  -- Built in init, once wrk has set the Host header.
  init = function(args)
    local one
    if http10 then
      one = "GET " .. path .. " HTTP/1.0\r\nHost: " .. wrk.host .. ":" .. wrk.port .. "\r\n"
      if header ~= "" then one = one .. header .. "\r\n" end
      one = one .. "\r\n"
    else
      one = wrk.format(nil, path)
    end
    batch = string.rep(one, depth)
  end
  request = function()
    return batch
  end
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d bytes=%d p50_us=%d p99_us=%d max_us=%d " ..
    "connect_errors=%d read_errors=%d write_errors=%d timeouts=%d status_errors=%d\n",
    summary.requests, summary.duration, summary.bytes,
    latency:percentile(50), latency:percentile(99), latency.max,
    e.connect, e.read, e.write, e.timeout, e.status))
end
