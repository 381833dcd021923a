-- load.lua's requests and summary, and one more line after the summary:
--
--   LATE late=...
--
-- the replies that came BENCH_LATE_US microseconds or more after their
-- request, counted over wrk's whole latency distribution. A reply whose last
-- segment waited for the client's delayed acknowledgement (about 40 ms on
-- Linux) shows there, however rare.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "load.lua")

local late_us = tonumber(os.getenv("BENCH_LATE_US") or error("BENCH_LATE_US is not set"))
local summary_line = done

done = function(summary, latency, requests)
  summary_line(summary, latency, requests)
  local late = 0
  for i = 1, #latency do
    local value, count = latency(i)
    if value >= late_us then late = late + count end
  end
  io.write(string.format("LATE late=%d\n", late))
end
