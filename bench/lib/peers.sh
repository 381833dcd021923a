# Configuration of the peer servers, written for one benchmark run.
# MAX_CONNECTIONS sizes the servers' connection tables: nginx allocates and
# initialises its table at start, so the memory figure compares a server sized
# for the idle connections with one at its default size.
# WORKERS is one everywhere but in the multi-core scenario.
# Sourced by bench/lib/measure.sh. Every peer gets: WORKERS worker processes or
# threads, sendfile where the server has it, no access log, keep-alive without
# a request limit (or the largest one the server accepts), /assets/ from the
# fixture directory (or the demo's copy, which has the same layout: assets/
# and docroot/page.html), the page at / with the same bytes as ours, and the
# media types of the files there.
# Each function writes the configuration to the file CONF.

# write_nginx_conf CONF RUN_DIR FIXTURE PORT PAGE_FILE FD_LIMIT MAX_CONNECTIONS WORKERS
write_nginx_conf() {
  local conf=$1 run=$2 fixture=$3 port=$4 page=$5 fds=$6 connections=$7 workers=$8
  mkdir -p "$run/nginx-tmp"
  # The page is answered from memory: its bytes go into the configuration as
  # one quoted string; backslashes and quotes are escaped, and a dollar sign,
  # which nginx would read as a variable, comes from a variable of its own.
  local text
  text=$(sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/\$/${dollar}/g' "$page"; printf x)
  text=${text%x}
  cat > "$conf" <<CONF
daemon off;
master_process on;
worker_processes $workers;
worker_rlimit_nofile $fds;
user root;
pid $run/nginx.pid;
error_log $run/logs/nginx-error.log warn;
events {
  worker_connections $connections;
}
http {
  access_log off;
  sendfile on;
  keepalive_timeout 3600s;
  keepalive_requests 1000000000;
  etag off;
  server_tokens off;
  client_body_temp_path $run/nginx-tmp/body;
  proxy_temp_path $run/nginx-tmp/proxy;
  fastcgi_temp_path $run/nginx-tmp/fastcgi;
  uwsgi_temp_path $run/nginx-tmp/uwsgi;
  scgi_temp_path $run/nginx-tmp/scgi;
  types {
    text/html html;
    text/javascript js;
    image/x-icon ico;
    application/octet-stream bin;
  }
  default_type application/octet-stream;
  geo \$dollar {
    default "\$";
  }
  server {
    listen 127.0.0.1:$port backlog=1024;
    location = / {
      default_type "text/html; charset=utf-8";
      return 200 "$text";
    }
    location /assets/ {
      root $fixture;
    }
    location / {
      default_type "text/plain; charset=utf-8";
      return 404 "No route defined in your elf/exe server program: \$request_uri";
    }
  }
}
CONF
}

# write_h2o_conf CONF RUN_DIR FIXTURE PORT MAX_CONNECTIONS WORKERS
write_h2o_conf() {
  local conf=$1 run=$2 fixture=$3 port=$4 connections=$5 workers=$6
  cat > "$conf" <<CONF
listen:
  host: 127.0.0.1
  port: $port
num-threads: $workers
max-connections: $connections
http1-request-timeout: 3600
user: root
pid-file: $run/h2o.pid
error-log: $run/logs/h2o-error.log
file.etag: OFF
file.mime.addtypes:
  "text/javascript": ".js"
  "application/octet-stream": ".bin"
  "image/x-icon": ".ico"
  "text/html; charset=utf-8": ".html"
hosts:
  "127.0.0.1:$port":
    paths:
      "/assets":
        file.dir: $fixture/assets
      "/":
        file.dir: $fixture/docroot
        file.index: [ "page.html" ]
CONF
}

# write_lighttpd_conf CONF RUN_DIR FIXTURE PORT FD_LIMIT MAX_CONNECTIONS WORKERS
write_lighttpd_conf() {
  local conf=$1 run=$2 fixture=$3 port=$4 fds=$5 connections=$6 workers=$7
  # One worker is lighttpd's own single process (max-worker 0); more are
  # processes forked under a master that only waits for them.
  local max_worker=$((workers == 1 ? 0 : workers))
  cat > "$conf" <<CONF
server.port = $port
server.bind = "127.0.0.1"
server.document-root = "$fixture/docroot"
server.modules = ( "mod_alias" )
server.pid-file = "$run/lighttpd.pid"
server.errorlog = "$run/logs/lighttpd-error.log"
server.tag = ""
server.event-handler = "linux-sysepoll"
server.network-backend = "sendfile"
server.max-worker = $max_worker
server.max-connections = $connections
server.max-fds = $fds
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 3600
server.max-read-idle = 3600
server.max-write-idle = 3600
index-file.names = ( "page.html" )
alias.url = ( "/assets/" => "$fixture/assets/" )
static-file.etags = "disable"
mimetype.assign = (
  ".html" => "text/html; charset=utf-8",
  ".js" => "text/javascript",
  ".bin" => "application/octet-stream",
  ".ico" => "image/x-icon",
  "" => "application/octet-stream"
)
CONF
}
