#!/usr/bin/env bash
# Turns the measurements of one run into tables and a chart.
#
#   report.sh OUT                      writes OUT/results.md, OUT/ratios.tsv, OUT/ratios.svg
#   report.sh --update OUT RESULTS.md  puts OUT/results.md between the markers of RESULTS.md
set -euo pipefail

BEGIN_MARK='<!-- results:begin (written by bench/run) -->'
END_MARK='<!-- results:end -->'

if [[ ${1:-} == --update ]]; then
  out=$2 target=$3
  if [[ -f $target ]] && grep -qF "$BEGIN_MARK" "$target"; then
    awk -v b="$BEGIN_MARK" -v e="$END_MARK" -v f="$out/results.md" '
      $0 == b { print; while ((getline l < f) > 0) print l; skip = 1; next }
      $0 == e { skip = 0 }
      !skip { print }' "$target" >"$target.new"
    mv "$target.new" "$target"
  else
    { echo "# Benchmark results"; echo; echo "$BEGIN_MARK"; cat "$out/results.md"; echo "$END_MARK"; } >"$target"
  fi
  exit 0
fi

out=$1
repo=$(cd "$(dirname "$0")/../.." && pwd)
read -r -a servers <<<"${BENCH_SERVERS:-ours nginx h2o lighttpd}"

commit=${BENCH_COMMIT:-$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)}
cpu_model=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)

# awk functions the tables share: the median of a space-separated list of
# numbers, and microseconds shown as milliseconds.
AWK_HELPERS='
function median(list,   n, a, i, j, t) {
  n = split(list, a, " ")
  for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]; a[j + 1] = t }
  if (n == 0) return ""
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function ms(us) { return us == "" ? "–" : sprintf("%.2f", us / 1000) }
'

# Medians per scenario and server, ratios of ours to the best peer and, where
# the floor ran, to the floor. The floor is no peer: it is the bound for ours.
awk -F'\t' -v servers="${servers[*]}" -v out="$out" "$AWK_HELPERS"'
  function fmt(v, unit) {
    if (v == "") return "–"
    if (unit == "MB") return sprintf("%.0f MB/s", v)
    return sprintf("%.0f", v)
  }
  BEGIN {
    ns = split(servers, S, " ")
    for (i = 1; i <= ns; i++) if (S[i] == "floor") has_floor = 1
    fh = has_floor ? " ours / floor |" : ""; fs = has_floor ? "---:|" : ""
    no = split("page asset_1k asset_500k asset_500k_1m_reads file_10m range_1k not_modified not_found new_connection conn_close pipelined", order, " ")
    title["page"] = "page GET / (64 conn.)"
    title["asset_1k"] = "1 KiB asset (64 conn.)"
    title["asset_500k"] = "500 KB asset (16 conn.)"
    title["asset_500k_1m_reads"] = "500 KB asset, 1 MiB reads (16 conn.)"
    title["file_10m"] = "10 MB file (4 conn.)"
    title["range_1k"] = "1 KiB range of the 10 MB file, 206 (64 conn.)"
    title["not_modified"] = "If-Modified-Since, 304 (64 conn.)"
    title["not_found"] = "404 fallback (64 conn.)"
    title["new_connection"] = "new connection per request (32 conn.)"
    title["conn_close"] = "1 KiB asset, new connection per request (16 conn.)"
    title["pipelined"] = "16 pipelined requests per batch (16 conn.)"
    target["page"] = 1.2; target["not_found"] = 1.2
  }
  {
    k = $2 SUBSEP $3
    unit[$2] = $4; value[k] = value[k] " " $5; p50[k] = p50[k] " " $7; p99[k] = p99[k] " " $8; maxl[k] = maxl[k] " " $12
    # The large bodies per counted CPU-second: the server processor and
    # the softirq work on the client processor (see large_bodies_table).
    percpu[k] = percpu[k] " " (($4 == "MB" && $15 + $19 > 0) ? $13 / ($15 + $19) : $10)
    errors[k] += $11; rounds[k]++; seen[$2] = 1
  }
  END {
    t1 = "| scenario | unit |"; t2 = "| scenario |"; t3 = "| scenario |"
    for (i = 1; i <= ns; i++) { t1 = t1 " " S[i] " |"; t2 = t2 " " S[i] " |"; t3 = t3 " " S[i] " |" }
    print t1 " ours / best peer | target |" fh > out "/throughput.md"
    print t2 " ours p99 / best peer p99 |" > out "/latency.md"
    print t3 " ours / best peer |" fh > out "/efficiency.md"
    sep1 = "|---|---|"; sep2 = "|---|"; sep3 = "|---|"
    for (i = 1; i <= ns; i++) { sep1 = sep1 "---:|"; sep2 = sep2 "---:|"; sep3 = sep3 "---:|" }
    print sep1 "---:|---:|" fs > out "/throughput.md"
    print sep2 "---:|" > out "/latency.md"
    print sep3 "---:|" fs > out "/efficiency.md"
    for (o = 1; o <= no; o++) {
      sc = order[o]; if (!(sc in seen)) continue
      u = unit[sc]; best = ""; bestp99 = ""; bestcpu = ""
      line1 = "| " title[sc] " | " (u == "MB" ? "MB/s" : u == "conn" ? "conn/s" : "req/s") " |"
      line2 = "| " title[sc] " |"; line3 = "| " title[sc] " |"
      for (i = 1; i <= ns; i++) {
        k = sc SUBSEP S[i]
        v = median(value[k]); a = median(p50[k]); b = median(p99[k]); c = median(percpu[k]); m = median(maxl[k])
        med[S[i]] = v; medp99[S[i]] = b; medcpu[S[i]] = c
        note = errors[k] > 0 ? sprintf(" (%d socket errors)", errors[k]) : ""
        line1 = line1 " " fmt(v, u) note " |"
        line2 = line2 " " ms(a) " / " ms(b) " / " ms(m) " |"
        line3 = line3 " " (c == "" || c == 0 ? "–" : sprintf("%.0f", c)) " |"
        if (S[i] != "ours" && S[i] != "floor" && v != "") {
          if (best == "" || v + 0 > best + 0) best = v
          if (bestp99 == "" || b + 0 < bestp99 + 0) bestp99 = b
          if (c != "" && c > 0 && (bestcpu == "" || c + 0 > bestcpu + 0)) bestcpu = c
        }
      }
      ratio = (best != "" && med["ours"] != "") ? med["ours"] / best : ""
      lratio = (bestp99 != "" && bestp99 > 0 && medp99["ours"] != "") ? medp99["ours"] / bestp99 : ""
      cratio = (bestcpu != "" && medcpu["ours"] != "" && medcpu["ours"] > 0) ? medcpu["ours"] / bestcpu : ""
      tg = (sc in target) ? target[sc] : 1.0
      fratio = fcratio = ""
      if (has_floor) {
        if (med["floor"] != "" && med["floor"] > 0 && med["ours"] != "") fratio = med["ours"] / med["floor"]
        if (medcpu["floor"] != "" && medcpu["floor"] > 0 && medcpu["ours"] != "" && medcpu["ours"] > 0) fcratio = medcpu["ours"] / medcpu["floor"]
        fratio = " " (fratio == "" ? "–" : sprintf("%.2f", fratio)) " |"
        fcratio = " " (fcratio == "" ? "–" : sprintf("%.2f", fcratio)) " |"
      }
      print line1 " " (ratio == "" ? "–" : sprintf("**%.2f**", ratio)) " | >= " sprintf("%.1f", tg) " |" fratio > out "/throughput.md"
      print line2 " " (lratio == "" ? "–" : sprintf("%.2f", lratio)) " |" > out "/latency.md"
      print line3 " " (cratio == "" ? "–" : sprintf("%.2f", cratio)) " |" fcratio > out "/efficiency.md"
      # For the chart: scenario, throughput ratio, target, best peer p99 / ours p99.
      printf "%s\t%s\t%s\t%s\n", sc, (ratio == "" ? 0 : ratio), tg,
        (lratio == "" || lratio == 0 ? 0 : 1 / lratio) > out "/ratios.tsv"
    }
  }' "$out/raw.tsv"

# The large bodies: the server's processor time counted three ways, per
# scenario and server (medians over the rounds), and ours against nginx and
# lighttpd per counted CPU-second. Columns of raw.tsv as measure.sh's record()
# writes them.
large_bodies_table() {
  awk -F'\t' -v servers="${servers[*]}" -v late_ms="$(layout layout.tsv late_ms)" "$AWK_HELPERS"'
    function cell(list, format) { v = median(list); return v == "" ? "–" : sprintf(format, v) }
    BEGIN {
      ns = split(servers, S, " ")
      no = split("asset_500k asset_500k_1m_reads file_10m", order, " ")
      title["asset_500k"] = "500 KB asset"; title["asset_500k_1m_reads"] = "500 KB asset, 1 MiB reads"
      title["file_10m"] = "10 MB file"
    }
    $4 == "MB" && $15 != "" {
      k = $2 SUBSEP $3; seen[$2] = 1; n[k]++
      seconds = $6 > 0 ? $13 / $6 : 0; gb = $13 * $20 / 1e9
      mbs[k] = mbs[k] " " $5; share[k] = share[k] " " (seconds > 0 ? 100 * $15 / seconds : "")
      proc[k] = proc[k] " " $9; busy[k] = busy[k] " " $15; soft[k] = soft[k] " " $16
      ksoft[k] = ksoft[k] " " $17; csoft[k] = csoft[k] " " $19; counted[k] = counted[k] " " ($15 + $19)
      gproc[k] = gproc[k] " " ($9 > 0 ? gb / $9 : ""); gbusy[k] = gbusy[k] " " ($15 > 0 ? gb / $15 : "")
      gcount[k] = gcount[k] " " ($15 + $19 > 0 ? gb / ($15 + $19) : "")
      maxl[k] = maxl[k] " " $12
      # Busy all the time, and yet more than 5 % of it neither the server nor
      # ksoftirqd: another task ran on the server processor in that round.
      if (seconds > 0 && $15 >= 0.95 * seconds && $15 - $9 - $17 > 0.05 * $15) disturbed[k]++
      if ($14 == "") nolate[k] = 1; else late[k] += $14
      replies[k] += $13
    }
    END {
      print "| scenario | server | MB/s | its processor busy | CPU s: processes / processor (softirq, ksoftirqd) / client processor softirq | GB per CPU-s: processes / processor / **counted** | processor / processes | rounds with other work there | max (ms) | replies " late_ms " ms or more late |"
      print "|---|---|---:|---:|---|---|---:|---:|---:|---:|"
      for (o = 1; o <= no; o++) {
        sc = order[o]; if (!(sc in seen)) continue
        for (i = 1; i <= ns; i++) {
          k = sc SUBSEP S[i]; if (!(k in n)) continue
          p = median(proc[k]); b = median(busy[k])
          gc[S[i]] = median(gcount[k]); gp[S[i]] = median(gproc[k])
          printf "| %s | %s | %s | %s | %s / %s (%s, %s) / %s | %s / %s / **%s** | %s | %d of %d | %s | %s |\n",
            title[sc], S[i], cell(mbs[k], "%.0f"), cell(share[k], "%.0f %%"),
            cell(proc[k], "%.2f"), cell(busy[k], "%.2f"), cell(soft[k], "%.2f"), cell(ksoft[k], "%.2f"),
            cell(csoft[k], "%.2f"), cell(gproc[k], "%.2f"), cell(gbusy[k], "%.2f"), cell(gcount[k], "%.2f"),
            (p > 0 ? sprintf("%.2f", b / p) : "–"), disturbed[k], n[k], ms(median(maxl[k])),
            (nolate[k] ? "– (max only)" : sprintf("%d of %d", late[k], replies[k]))
        }
        line = ""
        for (i = 1; i <= ns; i++) {
          peer = S[i]; if (peer != "nginx" && peer != "lighttpd") continue
          if (gc["ours"] == "" || gc[peer] == "" || gc[peer] == 0) continue
          line = line sprintf("%s ours / %s **%.2f** per counted CPU-s (%.2f per process CPU-s)",
                              line == "" ? "" : ";", peer, gc["ours"] / gc[peer], gp["ours"] / gp[peer])
        }
        if (line != "") ratios = ratios "- " title[sc] ":" line ".\n"
        delete gc; delete gp
      }
      if (ratios != "") printf "\n%s", ratios
    }' "$out/raw.tsv"
}

# A value of a layout file (written by measure.sh): layout FILE KEY.
layout() { awk -F'\t' -v k="$2" '$1 == k { print $2 }' "$out/$1"; }

# A list of processors as text: "CPU 0", "CPUs 1-4".
cpus_text() { if [[ $1 == *[-,]* ]]; then echo "CPUs $1"; else echo "CPU $1"; fi; }

# Slow readers: the quick file's latency in the first second and over the
# whole run, the readers, and the server's memory, per server: medians over
# the rounds, and the worst round's max. Columns of slow_readers.tsv: round,
# server, then the client's figures in the order of SLOW_READERS_FIELDS
# (measure.sh), then the resident memory at rest, its peak, the samples.
slow_readers_table() {
  awk -F'\t' -v servers="${servers[*]}" "$AWK_HELPERS"'
    function worst(list,   n, a, i, m) { n = split(list, a, " "); m = ""; for (i = 1; i <= n; i++) if (m == "" || a[i] + 0 > m + 0) m = a[i]; return m }
    function mb(kib) { return kib == "" ? "–" : sprintf("%.1f", kib / 1024) }
    BEGIN { ns = split(servers, S, " ") }
    $3 != "" {
      s = $2; seen[s] = 1; rounds[s]++
      readers[s] = $3; ok[s] = ok[s] " " $4; rerr[s] += $5; mib[s] = mib[s] " " $6 / 1048576
      quick[s] = quick[s] " " $7; qwrong[s] += $8; qerr[s] += $9; skipped[s] = skipped[s] " " $10
      p50[s] = p50[s] " " $11; p99[s] = p99[s] " " $12; mx[s] = mx[s] " " $13
      f50[s] = f50[s] " " $15; f99[s] = f99[s] " " $16; fmx[s] = fmx[s] " " $17
      rest[s] = rest[s] " " $24; peak[s] = peak[s] " " $25
    }
    $3 == "" { failed[$2]++; seen[$2] = 1 }
    END {
      print "| server | first second: p50 / p99 / max (ms) | whole run: p50 / p99 / max (ms) | worst max of a round (ms) | quick replies (turns skipped) | readers right | MiB read by the readers | RSS at rest / peak (MB) |"
      print "|---|---:|---:|---:|---:|---:|---:|---:|"
      for (i = 1; i <= ns; i++) {
        s = S[i]; if (!(s in seen)) continue
        note = failed[s] ? sprintf(" (%d rounds without result)", failed[s]) : ""
        wrong = (rerr[s] || qwrong[s] || qerr[s]) ? sprintf(" (**%d reader errors, %d wrong quick replies, %d quick connection errors**)", rerr[s], qwrong[s], qerr[s]) : ""
        printf "| %s%s | %s / %s / %s | %s / %s / %s | %s | %s (%s) | %s of %s%s | %.0f | %s / %s |\n", s, note,
          ms(median(f50[s])), ms(median(f99[s])), ms(median(fmx[s])), ms(median(p50[s])), ms(median(p99[s])),
          ms(median(mx[s])), ms(worst(mx[s])), median(quick[s]), median(skipped[s]), median(ok[s]), readers[s], wrong,
          median(mib[s]), mb(median(rest[s])), mb(worst(peak[s]))
      }
      if ("ours" in seen && rounds["ours"] > 0) {
        printf "\nOurs in the first second, medians: p99 **%s ms** (target <= 20), max **%s ms** (target <= 50); its memory at the peak of the worst round **%s MB** (target <= 62).\n",
          ms(median(f99["ours"])), ms(median(fmx["ours"])), mb(worst(peak["ours"]))
      }
    }' "$out/slow_readers.tsv"
}

# The busy machine: per round and server, wrk and the burst, whether every
# reply was right, and the threads. Columns of busy_machine.tsv: round,
# server, workers, event loops; wrk's requests, duration, p50, p99, max (us),
# errors; the burst's connections, replies, right, wrong, connect, read and
# write errors, time-outs, duration, p50, p99, max (us); the most threads
# during wrk, during the burst, at the end, the samples.
busy_machine_table() {
  awk -F'\t' -v servers="${servers[*]}" -v requests="$(layout busy_machine_layout.tsv burst_requests)" "$AWK_HELPERS"'
    BEGIN { ns = split(servers, S, " ") }
    {
      k = $1 SUBSEP $2; row[k] = $0; if ($1 > rounds) rounds = $1; seen[$2] = 1; workers = $3
      want = $11 * requests
      right[k] = ($5 > 0 && $10 == 0 && $12 == want && $13 == want) ? "yes" : "**no**"
      most = ($23 > $24 ? $23 : $24); if (most + 0 > top[$2] + 0) top[$2] = most
      if ($2 == "ours") { checked++; if (most <= 2 * workers + 3) met++ }
    }
    END {
      print "| round | server | wrk: req/s, p99 (ms), errors | burst: replies right / wanted, time (s), p99 (ms) | every reply right | threads: most during wrk / during the burst / at the end |"
      print "|---|---|---:|---:|---:|---:|"
      for (r = 1; r <= rounds; r++) {
        for (i = 1; i <= ns; i++) {
          k = r SUBSEP S[i]; if (!(k in row)) continue
          split(row[k], f, "\t")
          errors = f[15] + f[16] + f[17] + f[18]
          printf "| %d | %s | %s, %s, %d | %s / %d%s, %.2f, %s | %s | %d / %d / %d |\n", r, S[i],
            (f[6] > 0 ? sprintf("%.0f", f[5] / (f[6] / 1e6)) : "–"), ms(f[8]), f[10],
            (f[13] == "" ? "–" : f[13]), f[11] * requests,
            (errors + f[14] > 0 ? sprintf(" (%d wrong, %d connections failed)", f[14], errors) : ""),
            f[19] / 1e6, ms(f[21]), right[k], f[23], f[24], f[25]
        }
      }
      if ("ours" in seen) {
        printf "\nOurs, most threads seen in any round: **%d** (target <= 2 x %d workers + 3 = %d; met in %d of %d rounds).", top["ours"], workers, 2 * workers + 3, met, checked
        others = ""
        for (i = 1; i <= ns; i++) {
          if (S[i] != "ours" && S[i] in seen) others = others sprintf("%s%s %d", others == "" ? "" : ", ", S[i], top[S[i]])
        }
        if (others != "") printf " The peers, all their processes: %s.", others
        print ""
      }
    }' "$out/busy_machine.tsv"
}

# The demo's first load: per file (the document and every file it asked for
# before the load event ended) and server, the median over the rounds of the
# request's send to its last byte, and of the load event's end; ours / nginx
# for each. Only loads that fetched the very files of ours' check load
# (demo_load_files.tsv: path, status, bytes) count. Columns of demo_load.tsv:
# round, server, then bench/demo_load.mjs --tsv: load event, DOMContentLoaded
# (ms), failed requests, files, and path, status, bytes, ms for each file.
demo_load_table() {
  awk -F'\t' -v servers="${servers[*]}" "$AWK_HELPERS"'
    function key(path, seen_here) { return path "#" (++seen_here[path]) }
    function msec(list,   v) { v = median(list); return v == "" ? "–" : sprintf("%.2f", v) }
    # The value at a share of the sorted list, between its two nearest
    # values: the spread of the loads.
    function rank(list, share,   n, a, i, j, t, at, lo) {
      n = split(list, a, " ")
      for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]; a[j + 1] = t }
      at = share * (n - 1) + 1; lo = int(at)
      return lo < n ? a[lo] + (at - lo) * (a[lo + 1] - a[lo]) : a[n]
    }
    function cell(list) { return list == "" ? "–" : sprintf("%s (%.1f–%.1f)", msec(list), rank(list, 0.25), rank(list, 0.75)) }
    BEGIN { ns = split(servers, S, " ") }
    FNR == NR { if ($1 != "") { k = key($1, refcount); want[k] = $2 "\t" $3; nwant++ } next }
    {
      s = $2; rounds[s]++; seen[s] = 1
      if ($3 == "") { noresult[s]++; next }
      delete here; delete got; n = 0; ok = ($5 == 0)
      for (i = 7; i + 3 <= NF; i += 4) {
        k = key($i, here); got[++n] = k; ms_of[k] = $(i + 3)
        if (!(k in want) || want[k] != $(i + 1) "\t" $(i + 2)) ok = 0
      }
      if (!ok || n != nwant) { other[s]++; next }
      good[s]++; load[s] = load[s] " " $3; dcl[s] = dcl[s] " " $4
      # Rows in the order of the first load counted: the order of the requests.
      for (j = 1; j <= n; j++) {
        k = got[j]; t[s, k] = t[s, k] " " ms_of[k]
        if (!(k in order)) { order[k] = ++rows; row[rows] = k }
      }
    }
    END {
      head = "| file | bytes |"; sep = "|---|---:|"
      for (i = 1; i <= ns; i++) if (S[i] in seen) { head = head " " S[i] " |"; sep = sep "---:|" }
      has_nginx = ("ours" in good) && ("nginx" in good)
      print head (has_nginx ? " ours / nginx |" : ""); print sep (has_nginx ? "---:|" : "")
      for (r = 1; r <= rows; r++) {
        k = row[r]; path = k; sub(/#1$/, "", path); split(want[k], w, "\t")
        line = "| " path " | " w[2] " |"
        for (i = 1; i <= ns; i++) if (S[i] in seen) line = line " " cell(t[S[i], k]) " |"
        if (has_nginx) {
          o = median(t["ours", k]); g = median(t["nginx", k])
          line = line " " (g > 0 ? sprintf("%.2f", o / g) : "–") " |"
          if (g > 0) { files++; if (o <= g) within++ }
        }
        print line
      }
      for (m = 1; m <= 2; m++) {
        line = m == 1 ? "| DOMContentLoaded, its end |  |" : "| **load event, its end** |  |"
        for (i = 1; i <= ns; i++) if (S[i] in seen) line = line " " cell(m == 1 ? dcl[S[i]] : load[S[i]]) " |"
        if (has_nginx) {
          o = median(m == 1 ? dcl["ours"] : load["ours"]); g = median(m == 1 ? dcl["nginx"] : load["nginx"])
          if (m == 2) lo = o / g
          line = line " " (m == 2 ? sprintf("**%.2f**", o / g) : sprintf("%.2f", o / g)) " |"
        }
        print line
      }
      line = "| loads counted / rounds |  |"
      for (i = 1; i <= ns; i++) {
        s = S[i]; if (!(s in seen)) continue
        note = (noresult[s] || other[s]) ? sprintf(" (**%d without result, %d with other files**)", noresult[s], other[s]) : ""
        line = line " " good[s] + 0 " / " rounds[s] note " |"
      }
      print line (has_nginx ? "  |" : "")
      if (has_nginx && files > 0) {
        printf "\nOurs / nginx, medians: request to last byte no longer than nginx'"'"'s for **%d of %d** files; the load event **%.2f** (target: every file and the load event <= 1.00).\n", within, files, lo
      }
    }' "$out/demo_load_files.tsv" "$out/demo_load.tsv"
}

# Memory: ours against the leanest peer.
memory_table() {
  echo "| server | idle connections | RSS at rest (KiB) | RSS with them open (KiB) | bytes per connection |"
  echo "|---|---:|---:|---:|---:|"
  awk -F'\t' '{ printf "| %s | %s | %s | %s | %s |\n", $1, $2, $3, ($4 == "" ? "–" : $4), ($5 == "" ? "failed" : $5) }' "$out/memory.tsv"
  awk -F'\t' '$5 != "" { if ($1 == "ours") o = $5; else if ($1 != "floor" && (b == "" || $5 < b)) b = $5 }
    END { if (o != "" && b != "") {
            printf "\nOurs / leanest peer: **%.2f** (target <= 1.0).\n", (b > 0 ? o / b : 0)
            printf "memory\t%.4f\t1.0\t0\n", (o > 0 ? b / o : 0) >> "'"$out/ratios.tsv"'" } }' "$out/memory.tsv"
}

# The members of the slow disk's tables: the servers, with ours with its task
# list hidden right after ours where it was measured.
HIDDEN=ours-hidden
slow_members() {
  local server
  for server in "${servers[@]}"; do
    printf '%s ' "$server"
    if [[ $server == ours ]] && grep -q $'\t'"$HIDDEN"$'\t' "$out"/slow_*.tsv 2>/dev/null; then printf '%s ' "$HIDDEN"; fi
  done
}

# awk: how the tables name a member.
AWK_LABEL='
function label(m) { return m == "fs" ? "file system alone" : m == "'"$HIDDEN"'" ? "ours, task list hidden" : m }
'

# slow_disk_tables FILE CONNECTIONS: the files at each open delay through each
# member, as a time and as a ratio to the file system alone, with ours and
# ours-hidden against the file system in columns of their own; the most opens
# each had in flight at once (the client keeps at most CONNECTIONS requests out).
slow_disk_tables() {
  awk -F'\t' -v members="$(slow_members)" -v conns="$2" "$AWK_HELPERS$AWK_LABEL"'
    function dur(us) { return us >= 1e6 ? sprintf("%.2f s", us / 1e6) : sprintf("%.1f ms", us / 1000) }
    BEGIN { nm = split("fs " members, M, " ") }
    $4 != "" && $6 == 0 { k = $2 SUBSEP $3; t[k] = t[k] " " $4; peak[k] = peak[k] " " $7; if ($8 != $5) unpaid++ }
    $4 == "" || $6 != 0 { failed[$2 SUBSEP $3]++ }
    { if (!($2 in seen)) { seen[$2] = 1; delays[++nd] = $2 }; present[$3] = 1 }
    END {
      h = "| open |"; sep = "|---|"; ours = ""
      for (i = 1; i <= nm; i++) {
        if (!(M[i] in present)) continue
        h = h " " label(M[i]) " |"; sep = sep "---:|"; shown[++ns] = M[i]
        if (M[i] == "ours" || M[i] == "'"$HIDDEN"'") ours = ours " " M[i]
      }
      no = split(ours, O, " ")
      rh = h; rsep = sep
      for (j = 1; j <= no; j++) { rh = rh " " label(O[j]) " / file system alone |"; rsep = rsep "---:|" }
      print rh (no ? " target |" : ""); print rsep (no ? "---:|" : "")
      for (d = 1; d <= nd; d++) {
        delay = delays[d]; fs = median(t[delay SUBSEP "fs"]); line = "| " delay " ms |"
        delete ratio
        for (i = 1; i <= ns; i++) {
          k = delay SUBSEP shown[i]; v = median(t[k])
          note = failed[k] ? sprintf(", %d failed", failed[k]) : ""
          if (v == "") { line = line " –" note " |"; continue }
          r = (shown[i] != "fs" && fs != "" && fs > 0) ? v / fs : ""
          ratio[shown[i]] = r
          line = line " " dur(v) (r == "" ? "" : sprintf(" (%.2f)", r)) note " |"
        }
        for (j = 1; j <= no; j++) line = line " " (ratio[O[j]] == "" ? "–" : sprintf("**%.2f**", ratio[O[j]])) " |"
        print line (no ? " <= 1.1 |" : "")
      }
      print ""
      print "Most slow opens in flight at once (medians; the client keeps at most " conns " requests out):"
      print ""
      print h; print sep
      for (d = 1; d <= nd; d++) {
        delay = delays[d]; line = "| " delay " ms |"
        for (i = 1; i <= ns; i++) { v = median(peak[delay SUBSEP shown[i]]); line = line " " (v == "" ? "–" : v) " |" }
        print line
      }
      if (unpaid) printf "\n**In %d measurements fewer opens slept than files were fetched; see the tsv file.**\n", unpaid
    }' "$1"
}

# The fast file on an idle disk and with slow opens in flight, per server.
slow_fast_table() {
  awk -F'\t' -v members="$(slow_members)" "$AWK_HELPERS$AWK_LABEL"'
    BEGIN { ns = split(members, S, " ") }
    $5 != "" && $12 == 0 {
      k = $2 SUBSEP $3
      n[k] = n[k] " " $4; p50[k] = p50[k] " " $5; p99[k] = p99[k] " " $6; sleeping[k] = sleeping[k] " " $10
    }
    $5 == "" || $12 != 0 { failed[$2 SUBSEP $3]++ }
    END {
      print "| server | idle: p50 / p99 (ms) | in flight: p50 / p99 (ms) | fetches in flight | slow opens still sleeping at the end | in flight p50 / idle p50 | target |"
      print "|---|---:|---:|---:|---:|---:|---:|"
      for (i = 1; i <= ns; i++) {
        s = S[i]; ki = s SUBSEP "idle"; kb = s SUBSEP "busy"; ours = (s == "ours" || s == "'"$HIDDEN"'")
        if (p50[ki] == "" && p50[kb] == "" && !failed[ki] && !failed[kb]) continue
        ip50 = median(p50[ki]); bp50 = median(p50[kb])
        r = (ip50 != "" && ip50 > 0 && bp50 != "") ? bp50 / ip50 : ""
        rt = r == "" ? "–" : (ours ? sprintf("**%.2f**", r) : sprintf("%.2f", r))
        note = (failed[ki] + failed[kb]) ? sprintf(" (%d failed)", failed[ki] + failed[kb]) : ""
        printf "| %s%s | %s / %s | %s / %s | %s | %s | %s | %s |\n", label(s), note, ms(ip50), ms(median(p99[ki])),
          ms(bp50), ms(median(p99[kb])), (median(n[kb]) == "" ? "–" : median(n[kb])),
          (median(sleeping[kb]) == "" ? "–" : median(sleeping[kb])), rt, (ours ? "<= 2.0" : "–")
      }
    }' "$out/slow_fast.tsv"
}

# Whether ours-hidden found its task list empty at each start (checks.tsv).
hidden_checks() {
  awk -F'\t' -v h="$HIDDEN" '
    $1 == h && $3 ~ /^task list entries/ {
      starts++; split($4, v, " / ")
      if (v[1] != 0 || v[2] == 0) wrong++
      if (v[2] > most) most = v[2]
    }
    END {
      if (!starts) exit
      if (wrong) printf "**Ours with the task list hidden: at %d of its %d starts the list was NOT hidden from it; those figures do not measure what they say (checks.tsv).**\n", wrong, starts
      else printf "Ours with the task list hidden: at each of its %d starts, /proc/PID/task read from its own mount namespace was empty, while the run saw up to %d threads there.\n", starts, most
    }' "$out/checks.tsv"
}

# A value of the slow disk's layout (written by measure.sh).
slow_layout() { awk -F'\t' -v k="$1" '$1 == k { print $2 }' "$out/slow_disk_layout.tsv"; }

# A value of the multi-core scenario's layout (written by measure.sh).
multi_core_layout() { awk -F'\t' -v k="$1" '$1 == k { print $2 }' "$out/multi_core_layout.tsv"; }

# Several workers: each server with one worker and with N, in requests per
# second and per second of server CPU time; ours with N / ours with 1, and
# ours / nginx with N; and how busy the client's processors were. Columns of
# multi_core.tsv: workers, event loops counted, the client's processors busy (%),
# then those of raw.tsv.
multi_core_table() {
  awk -F'\t' -v servers="${servers[*]}" -v n="$(multi_core_layout workers)" \
    -v page="$(multi_core_layout connections_multi_page)" \
    -v asset="$(multi_core_layout connections_multi_asset_1k)" \
    -v fresh="$(multi_core_layout connections_multi_new_connection)" "$AWK_HELPERS"'
    function cell(v, errors) {
      return (v == "" ? "–" : sprintf("%.0f", v)) (errors > 0 ? sprintf(" (%d socket errors)", errors) : "")
    }
    function ratio(a, b, bold) {
      if (a == "" || b == "" || b + 0 == 0) return "–"
      return sprintf(bold ? "**%.2f**" : "%.2f", a / b)
    }
    BEGIN {
      # The floor has one thread: it is not run here.
      for (i = split(servers, all, " "); i >= 1; i--) if (all[i] != "floor") rest = all[i] " " rest
      ns = split(rest, S, " ")
      no = split("multi_page multi_asset_1k multi_new_connection", order, " ")
      title["multi_page"] = "page GET / (" page " conn.)"
      title["multi_asset_1k"] = "1 KiB asset (" asset " conn.)"
      title["multi_new_connection"] = "GET /, new connection per request (" fresh " conn.)"
    }
    {
      k = $5 SUBSEP $6 SUBSEP $1
      rps[k] = rps[k] " " $9; percpu[k] = percpu[k] " " $13; busy[k] = busy[k] " " $3; errors[k] += $14; seen[$5] = 1
    }
    END {
      h = "| scenario | figure |"; sep = "|---|---|"
      for (i = 1; i <= ns; i++) {
        h = h " " S[i] ", 1 worker | " S[i] ", " n " workers |"; sep = sep "---:|---:|"
        if (S[i] == "ours") { h = h " ours, " n " / 1 |"; sep = sep "---:|" }
      }
      print h " ours / nginx, " n " workers |"; print sep "---:|"
      for (o = 1; o <= no; o++) {
        sc = order[o]; if (!(sc in seen)) continue
        for (f = 1; f <= 3; f++) {
          line = "| " title[sc] " | " (f == 1 ? "req/s" : f == 2 ? "req per CPU-s" : "client CPUs busy") " |"
          delete v
          for (i = 1; i <= ns; i++) {
            for (w = 1; w <= 2; w++) {
              k = sc SUBSEP S[i] SUBSEP (w == 1 ? 1 : n)
              v[S[i], w] = median(f == 1 ? rps[k] : f == 2 ? percpu[k] : busy[k])
              line = line " " (f == 3 ? (v[S[i], w] == "" ? "–" : v[S[i], w] " %") : cell(v[S[i], w], f == 1 ? errors[k] : 0)) " |"
            }
            # Per CPU-second, the ratio says what a request costs with more
            # workers: 1 is scaling at no extra cost.
            if (S[i] == "ours") line = line " " (f == 3 ? "" : ratio(v["ours", 2], v["ours", 1], f == 2)) " |"
          }
          print line " " (f == 3 ? "" : ratio(v["ours", 2], v["nginx", 2], 1)) " |"
        }
      }
    }' "$out/multi_core.tsv"
}

# The event loops counted at the starts of each server in the multi-core
# scenario (checks.tsv), and, in bold, every start that had other than asked.
multi_core_loops() {
  awk -F'\t' -v servers="${servers[*]}" -v n="$(multi_core_layout workers)" '
    $2 == "multi_core" {
      split($3, asked, " "); k = $1 SUBSEP asked[1]
      if (!(k in got)) got[k] = $4
      else if (index(" " got[k] " ", " " $4 " ") == 0) got[k] = got[k] " or " $4
      if ($4 != asked[1]) wrong = wrong sprintf("%s%s with %s workers ran %s", wrong == "" ? "" : "; ", $1, asked[1], $4)
    }
    END {
      ns = split(servers, S, " ")
      for (i = 1; i <= ns; i++) {
        k1 = S[i] SUBSEP 1; kn = S[i] SUBSEP n
        if (!(k1 in got) && !(kn in got)) continue
        list = list (list == "" ? "" : ", ") S[i] " " (k1 in got ? got[k1] : "–") " and " (kn in got ? got[kn] : "–")
      }
      print "Event loops counted at each start, with 1 and with " n " workers asked (threads of the server waiting in"
      print "epoll_wait, where an idle worker waits): " list "."
      if (wrong != "") print "\n**Not the workers asked for: " wrong ". Those columns do not measure what they say; see checks.tsv.**"
    }' "$out/checks.tsv"
}

# A value of the busy desktop's layout (written by measure.sh).
desktop_layout() { awk -F'\t' -v k="$1" '$1 == k { print $2 }' "$out/desktop_layout.tsv"; }

# The busy desktop: p50 and requests per second per round and server, ours'
# threads, and ours against nginx in every round and over the run. Columns of
# desktop.tsv: round, server, requests, duration (us), p50, p99, max (us),
# errors, threads at the round's end, most threads seen during it.
desktop_tables() {
  awk -F'\t' -v servers="${servers[*]}" "$AWK_HELPERS"'
    BEGIN { ns = split(servers, S, " "); for (i = 1; i <= ns; i++) if (S[i] == "nginx") has_nginx = 1 }
    {
      k = $1 SUBSEP $2; req[k] = $3; dur[k] = $4; p50[k] = $5; err[k] = $8; tend[k] = $9; tmost[k] = $10
      if ($1 > rounds) rounds = $1
      if ($3 > 0) { total[$2] += $3; seconds[$2] += $4 / 1e6; p50s[$2] = p50s[$2] " " $5 }
      errors[$2] += $8
      if ($9 != "") ends[$2] = ends[$2] " " $9
      if ($10 != "" && $10 + 0 > most[$2] + 0) most[$2] = $10
    }
    END {
      h = "| round |"; sep = "|---|"
      for (i = 1; i <= ns; i++) { h = h " " S[i] " |"; sep = sep "---:|" }
      if (has_nginx) { h = h " ours p50 / nginx p50 |"; sep = sep "---:|" }
      print h " ours threads: at the end / most |"; print sep "---:|"
      worst = ""; met = 0; compared = 0
      for (r = 1; r <= rounds; r++) {
        line = "| " r " |"
        for (i = 1; i <= ns; i++) {
          k = r SUBSEP S[i]
          if (req[k] == "" || req[k] == 0) { line = line " – |"; continue }
          line = line sprintf(" %.3f ms, %.0f/s%s |", p50[k] / 1000, req[k] / (dur[k] / 1e6),
                              err[k] > 0 ? sprintf(" (%d errors)", err[k]) : "")
        }
        if (has_nginx) {
          ko = r SUBSEP "ours"; kn = r SUBSEP "nginx"
          if (req[ko] > 0 && req[kn] > 0 && p50[kn] > 0) {
            q = p50[ko] / p50[kn]; compared++; if (q <= 1.5) met++
            if (worst == "" || q > worst) worst = q
            line = line sprintf(" %.2f |", q)
          } else line = line " – |"
        }
        ko = r SUBSEP "ours"
        print line " " (tend[ko] == "" ? "–" : tend[ko] " / " tmost[ko]) " |"
      }
      line = "| all rounds: median p50, requests/s |"
      for (i = 1; i <= ns; i++) {
        s = S[i]
        line = line (seconds[s] > 0 ? sprintf(" %.3f ms, %.0f/s |", median(p50s[s]) / 1000, total[s] / seconds[s]) : " – |")
      }
      print line (has_nginx ? " |" : "") " |"
      line = "| threads, all processes: median at the end / most |"
      for (i = 1; i <= ns; i++) { s = S[i]; line = line " " (ends[s] == "" ? "–" : median(ends[s]) " / " most[s]) " |" }
      print line (has_nginx ? " |" : "") " |"
      if (has_nginx && compared > 0 && seconds["nginx"] > 0 && total["nginx"] > 0) {
        print ""
        printf "Ours p50 / nginx p50, the worst round: **%.2f** (target <= 1.5 in every round; met in %d of %d).\n", worst, met, compared
        printf "Ours requests / nginx requests over all rounds (the rounds are equally long): **%.2f** (target >= 0.67).\n",
          (total["ours"] / seconds["ours"]) / (total["nginx"] / seconds["nginx"])
      }
    }' "$out/desktop.tsv"
}

syscall_table() {
  echo "| server | page GET / | 1 KiB asset | most frequent calls (page; asset), per request |"
  echo "|---|---:|---:|---|"
  awk -F'\t' '{ k = $1; order[k] = order[k] ? order[k] : ++n; name[n] = k; v[k, $2] = $5; top[k, $2] = $6 }
    END { for (i = 1; i <= n; i++) { k = name[i]
      printf "| %s | %s | %s | %s; %s |\n", k, v[k, "page"], v[k, "asset_1k"], top[k, "page"], top[k, "asset_1k"] } }' \
    "$out/syscalls.tsv"
}

{
  echo "Run of ${BENCH_STARTED:-$(date -u '+%Y-%m-%d %H:%M UTC')}: commit $commit; $(nproc) processors ($cpu_model), kernel $(uname -r)."
  echo "Reproduce with \`${BENCH_COMMAND:-bench/run}\` (${BENCH_ROUNDS:-?} interleaved rounds of ${BENCH_DURATION:-?} s per scenario and server;"
  echo "servers on CPU 0, the client on CPU 1; medians over the rounds). Ratios compare ours with the best peer in the same run."
  if [[ " ${servers[*]} " == *" floor "* ]]; then
    echo "The floor (bench/floor) is no peer: it does the least work per request that our rules allow, on one thread,"
    echo "with replies equal to ours byte for byte; ours / floor shows how much of that bound ours reaches (at most about 1)."
    echo "It does not run the large-file scenarios."
    differ=$(awk -F'\t' '$1 == "floor" && $4 == "differ" { print $2 }' "$out/checks.tsv" 2>/dev/null |
      paste -sd, - | sed 's/,/, /g')
    if [[ -n $differ ]]; then
      echo
      echo "**The floor's replies differed from ours in: $differ. It was not measured there; see checks.tsv and bytes-*.txt.**"
    fi
  fi
  if [[ -s $out/raw.tsv ]]; then
    echo
    echo "![ratios of ours to the best peer](ratios.svg)"
    echo
    echo "### Throughput"
    echo
    echo "For the new-connection scenarios every request travels on a connection of its own: requests/s are connections/s."
    echo "Their client (connection-per-request) connects, sends an HTTP/1.0 request, reads the whole reply and closes, as"
    echo "a browser does with a connection it will not reuse; wrk drives the other scenarios."
    echo
    cat "$out/throughput.md"
    echo
    echo "### Latency, p50 / p99 / max in ms"
    echo
    echo "Medians over the rounds. A reply whose last segment waits for the client's delayed acknowledgement"
    echo "takes about 40 ms more; the max shows such stalls even where they are too rare to reach the p99."
    echo "For the new-connection scenarios the time runs from the connect to the reply's last byte; wrk's from the request."
    echo
    cat "$out/latency.md"
    echo
    echo "### Requests per second of server CPU time"
    echo
    echo "The client's single core limits some scenarios before the server does; this column shows the server's own cost."
    echo
    cat "$out/efficiency.md"
  fi
  if [[ -s $out/raw.tsv ]] && awk -F'\t' '$4 == "MB" && $15 != "" { found = 1 } END { exit !found }' "$out/raw.tsv"; then
    echo
    echo "### Large bodies: the server's processor time, counted three ways"
    echo
    echo "On loopback the kernel's network work for a reply runs in softirq on whichever processor makes it due: the"
    echo "receiving socket's work on the sender's processor after each send, and the sending socket's next segments on"
    echo "the client's processor when its acknowledgement opens the window. Which one depends on who waits for whom, so"
    echo "a server's own processes (/proc/PID/stat, user + system) are charged that work, or not, differently per server."
    echo "Processes: the server's processes. Processor: its pinned processor's busy time from /proc/stat (user, nice,"
    echo "system, irq, softirq, whoever's work; in brackets its softirq, and the time of its ksoftirqd thread, inside it)."
    echo "**Counted** (the figure of the large-body rows of the CPU-second table above): the processor, plus the softirq"
    echo "time of the client's processor, so that the kernel's network work counts for every server wherever it ran."
    echo "Its processor busy: the share of the run; well below 100 % the client, not the server, set the pace. Processor /"
    echo "processes: where the processor was busy all the time, anything above 1 beyond ksoftirqd is another task's work"
    echo "there; a round where that was over 5 % counts under \"other work there\" (its medians above include it). Where"
    echo "the processor waited, it also ran softirq work while no process of the server did. Max: median over the rounds;"
    echo "late: all rounds, from wrk's latency distribution (the 1 MiB reader gives only its max)."
    echo
    large_bodies_table
  fi
  if [[ -s $out/slow_readers.tsv ]]; then
    sr=slow_readers_layout.tsv
    read -r rb rp rbuf kbuf qi < <(awk -F'\t' '$3 != "" { print $19, $20, $21, $22, $23; exit }' "$out/slow_readers.tsv")
    echo
    echo "### Slow readers: a $(($(layout $sr quick_bytes) / 1024)) KiB file while $(layout $sr readers) clients download $(($(layout $sr bytes) / 1048576)) MiB slowly"
    echo
    echo "$(layout $sr readers) connections (bench/tools/slow_readers.cpp), each with a receive buffer of $((${rbuf:-0} / 1024)) KiB set before it"
    echo "connects (the kernel makes it $((${kbuf:-0} / 1024)) KiB), all connect at once and GET $(layout $sr path); each reads ${rb:-?} bytes every ${rp:-?} ms, for"
    echo "$(layout $sr seconds) s, and then closes. Meanwhile one more keep-alive connection, used once before, GETs $(layout $sr quick_path) every"
    echo "${qi:-?} ms (a turn that comes while its reply is out is skipped), timed from the send to the reply's last byte; the"
    echo "first second is the readers' start (some 50 replies: its p99 is its max). Every reply is checked (status 200,"
    echo "content-length). The server's resident"
    echo "memory (VmRSS, all its processes) is sampled every $(layout $sr rss_sample_seconds) s while the readers run. ${BENCH_ROUNDS:-?} rounds; medians, and"
    echo "the worst round's max. Servers pinned as above; the floor, which sends bodies from memory, is not run."
    echo
    slow_readers_table
  fi
  if [[ -s $out/slow_disk.tsv ]]; then
    files=$(slow_layout page_files) conns=$(slow_layout page_connections)
    echo
    echo "### Slow disk: a page's $files files over $conns connections"
    echo
    echo "The files come from a FUSE file system whose every open of them sleeps ($(slow_layout page_delays) ms); reads are fast."
    echo "$conns keep-alive connections, each asking for the next file as soon as its previous reply is in; the time"
    echo "until all $files are in, median of ${BENCH_SLOW_DISK_ROUNDS:-?} rounds with fresh file names in each. The file system alone is $conns"
    echo "threads opening and reading the same number of files directly: the best a server can do. In brackets, each"
    echo "server's time / the file system alone. Ours is also measured with its task list hidden: an empty file system"
    echo "over /proc/PID/task in a mount namespace of its own, so that /proc/self/task reads as empty for it, as in some"
    echo "sandboxes. Both are started afresh for each of their measurements (the two share ours' one port)."
    echo
    slow_disk_tables "$out/slow_disk.tsv" "$conns"
    echo
    hidden_checks
  fi
  if [[ -s $out/slow_fast.tsv ]]; then
    fast=$(slow_layout fast_seconds)
    echo
    echo "### Slow disk: a fast file while slow opens are in flight"
    echo
    echo "One keep-alive connection fetches a 1 KiB file whose open is fast, in sequence for $fast s: on an idle disk, and"
    echo "while $(slow_layout held_count) other connections each wait for a file whose open takes $(($(slow_layout held_ms) / 1000)) s, on the same file system. Medians of"
    echo "${BENCH_SLOW_DISK_ROUNDS:-?} rounds. A server that opens files on its event loop answers nothing until the slow opens are"
    echo "released at the end: its fetch in progress then takes the whole $fast s."
    echo
    slow_fast_table
  fi
  if [[ -s $out/slow_burst.tsv ]]; then
    files=$(slow_layout burst_files)
    echo
    echo "### Slow disk: $files files at once, opens of $(($(slow_layout burst_ms) / 1000)) s"
    echo
    echo "$files files, each on a keep-alive connection of its own ($(slow_layout burst_connections) in all), all asked for at once; the time until"
    echo "every reply is in, median of ${BENCH_SLOW_DISK_ROUNDS:-?} rounds with fresh names. The file system alone is $files threads opening and"
    echo "reading the files directly. Ours only, with and without its task list: the peers and the floor open files on"
    echo "their event loop one at a time, $files opens in a row per measurement."
    echo
    slow_disk_tables "$out/slow_burst.tsv" "$(slow_layout burst_connections)"
  fi
  if [[ -s $out/multi_core.tsv ]]; then
    n=$(multi_core_layout workers)
    echo
    echo "### Several workers: each server on 1 and on $n processors"
    echo
    echo "Every server is started afresh for each case, pinned with taskset: on CPU $(multi_core_layout one_worker_cpus) with 1 worker, on CPUs"
    echo "$(multi_core_layout workers_cpus) with $n workers. Ours runs a worker thread for each processor of its affinity mask; nginx runs"
    echo "\`worker_processes\`, h2o \`num-threads\`, and lighttpd \`server.max-worker\` processes under a master that only waits"
    echo "for them (with 1 worker, its single process as elsewhere). The client is the same in both cases, with"
    echo "$(multi_core_layout client_threads) threads on CPUs $(multi_core_layout client_cpus): wrk, and for the new connections connection-per-request, which sends HTTP/1.0"
    echo "requests without keep-alive and closes each connection after its reply. Both"
    echo "cases in each of the ${BENCH_ROUNDS:-?} rounds, the servers in turn with the first rotating; medians. Per CPU-second:"
    echo "requests per second of the server's CPU time, all its threads and processes. Client CPUs busy: the share"
    echo "of the time the client's processors were busy (anyone's work, from /proc/stat); near 100 % the client, not the"
    echo "server, sets the requests per second, and only the figures per CPU-second compare the servers. The floor"
    echo "serves on one thread and is not run here."
    if [[ $n != 4 ]]; then
      echo "This machine has $(multi_core_layout processors) processors: $n workers against 1 (4 against 1 needs 9 processors)."
    fi
    echo
    multi_core_table
    echo
    multi_core_loops
  fi
  if [[ -s $out/desktop.tsv ]]; then
    echo
    echo "### Busy desktop: one request at a time beside a CPU-bound loop on each of $(desktop_layout loops) processors"
    echo
    echo "A busy loop of normal priority pinned to each processor for the whole scenario; the servers (freshly started,"
    echo "not pinned: ours runs a worker for each processor) and wrk run where the scheduler puts them."
    echo "\`wrk -t1 -c1\` fetches the 1 KiB asset in sequence for ${BENCH_DESKTOP_DURATION:-?} s per server and round; p50 and requests/s."
    echo "Threads: those of all the server's processes (/proc/PID/task), counted every $(desktop_layout sample_seconds) s during"
    echo "the round (the most seen) and once more at its end."
    echo
    desktop_tables
  fi
  if [[ -s $out/busy_machine.tsv ]]; then
    bm=busy_machine_layout.tsv
    echo
    echo "### Busy machine: another program's CPU-bound loop on each of the server's $(layout $bm workers) processors"
    echo
    echo "A shell loop (normal priority, a session of its own) pinned to each of $(cpus_text "$(layout $bm cpus)") from before the servers start to"
    echo "the end. Ours (a worker for each processor of its affinity mask) and the peers with as many workers, each started"
    echo "afresh pinned to those CPUs, take \`wrk -c$(layout $bm connections)\` on $(layout $bm path) for ${BENCH_DURATION:-?} s and then a burst of"
    echo "$(layout $bm burst) new connections at once, $(layout $bm burst_requests) requests each in turn (bench/tools/connection_burst.cpp: every reply"
    echo "checked for status 200 and its exact body length), both from $(cpus_text "$(layout $bm client_cpus)"). Threads: those of all the server's"
    echo "processes (/proc/PID/task), counted by the run every $(layout $bm sample_seconds) s through both phases, and once more at the end."
    echo "Every reply right: wrk saw no error and the burst got every reply, each right."
    echo
    busy_machine_table
  fi
  if [[ -s $out/demo_load.tsv ]]; then
    dl=demo_load_layout.tsv
    echo
    echo "### The demo's first load in headless Chromium"
    echo
    echo "Chromium (bench/demo_load.mjs, on $(cpus_text "$(layout $dl chromium_cpus)")) opens $(layout $dl path) of the demo (demo/ after scripts/prepare-demo), the"
    echo "page shell ours sends for it at / and the demo's files as /assets/ from every server; each load is a first"
    echo "load, in a browser started afresh with an empty profile (no cache, no connection from a load before), the"
    echo "page's alert accepted at once. The page times itself (Resource and Navigation Timing): for the document and"
    echo "each file it asked for before the load event ended, responseEnd - requestStart, the request's send to its last"
    echo "byte; and loadEventEnd, from the start of the navigation. A load counts where it fetched the very files of"
    echo "ours' check load (paths, status 200, bytes). $(layout $dl rounds) rounds, the servers in turn with the first rotating, one load"
    echo "each; medians in ms, in brackets the quarter and three quarters of the loads. Servers pinned to $(cpus_text "$(layout $dl server_cpus)") with one worker, as above. Ours / nginx below 1: ours is quicker."
    echo
    demo_load_table
  elif [[ -n $(layout demo_load_layout.tsv not_run 2>/dev/null) ]]; then
    echo
    echo "### The demo's first load in headless Chromium"
    echo
    echo "Not run: $(layout demo_load_layout.tsv not_run)."
  fi
  if [[ -s $out/memory.tsv ]]; then
    echo
    echo "### Resident memory per idle keep-alive connection"
    echo
    echo "Each connection has served one GET / and stays open, idle. \"At rest\" is a fresh server after one GET /;"
    echo "the peers are measured at rest with their default connection table and then restarted with a table sized"
    echo "for the connections (nginx allocates and fills its table at start), so that the table counts as their cost."
    echo
    memory_table
  fi
  if [[ -s $out/syscalls.tsv ]]; then
    echo
    echo "### System calls per request"
    echo
    echo "strace -c -f on every thread of the server over $(awk -F'\t' 'NR == 1 {print $3}' "$out/syscalls.tsv") requests from h2load (16 keep-alive connections)."
    echo
    syscall_table
  fi
  if [[ -s $out/micro.txt ]]; then
    echo
    echo "### Micro-benchmarks (Google Benchmark, CPU 0)"
    echo
    echo '```'
    grep -v -e '^\*\*\*WARNING' -e '^Load Average' -e '^Run on' -e '^CPU Caches' -e '^  L[0-9]' -e '^[0-9-]*T[0-9:]' "$out/micro.txt"
    echo '```'
  fi
} >"$out/results.md"

# The chart: throughput ratio and p99 ratio per scenario, the memory ratio, and the targets.
if command -v gnuplot >/dev/null && [[ -s $out/ratios.tsv ]]; then
  gnuplot <<PLOT
set terminal svg size 900,480 dynamic font "sans,11" background rgb "white"
set output "$out/ratios.svg"
set title "velmarin-server against the best of nginx, h2o and lighttpd (ratio > 1: ours is better)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set yrange [0:2.2]
set grid ytics
set xtics rotate by -30 left noenhanced
set key top left
set datafile separator "\t"
cap(x) = x > 2.1 ? 2.1 : x
plot "$out/ratios.tsv" using (cap(\$2)):xtic(1) title "throughput (memory: leanest peer / ours)" lc rgb "#3572b0", \
     "" using (cap(\$4)) title "best peer p99 / ours p99" lc rgb "#a0c4e8", \
     "" using (\$0 - 0.2):(cap(\$2) + 0.06):(sprintf("%.2f", \$2)) with labels font "sans,9" notitle, \
     "" using 0:3 with points pt 7 ps 0.8 lc rgb "#c0392b" title "target", \
     1 with lines dt 2 lc rgb "#555555" notitle
PLOT
fi
