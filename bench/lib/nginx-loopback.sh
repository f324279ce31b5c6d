# Sourced by the HTTP benches: start_nginx ROOT WORK starts nginx-light on
# 127.0.0.1 serving ROOT over http ($NGINX_PORT) and https ($NGINX_SPORT,
# a throw-away certificate for localhost that SSL_CERT_FILE and
# CURL_CA_BUNDLE then name),
# logging "$connection $connection_requests" to WORK/logs/access.log;
# NGINX_EXTRA_NAMES (blank-separated) adds host names to the certificate,
# NGINX_EXTRA_LISTEN a further https port; stop_nginx WORK ends it;
# nginx_connections WORK prints the connections logged since the last call.
start_nginx() {
  local root=$1 work=$2
  command -v nginx >/dev/null || { echo "needs nginx (Debian package nginx-light)" >&2; exit 1; }
  chmod 755 "$work"
  mkdir -p "$work/logs"
  local san=DNS:localhost name
  for name in ${NGINX_EXTRA_NAMES:-}; do san+=",DNS:$name"; done
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" \
    -out "$work/cert.pem" -subj /CN=localhost -addext "subjectAltName=$san" -days 1 2>/dev/null
  NGINX_PORT=$((20000 + RANDOM % 20000)); NGINX_SPORT=$((NGINX_PORT + 1))
  cat > "$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 256; }
http {
  log_format c '\$connection \$connection_requests';
  access_log $work/logs/access.log c;
  keepalive_requests 1000000;
  sendfile on;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    listen 127.0.0.1:$NGINX_SPORT ssl;
    ${NGINX_EXTRA_LISTEN:+listen 127.0.0.1:$NGINX_EXTRA_LISTEN ssl;}
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $root;
  }
}
CONF
  nginx -c "$work/nginx.conf" -p "$work"
  sleep 0.5
  # curl trusts its own bundle, not SSL_CERT_FILE.
  export SSL_CERT_FILE=$work/cert.pem CURL_CA_BUNDLE=$work/cert.pem
}

stop_nginx() { kill "$(cat "$1/nginx.pid" 2>/dev/null)" 2>/dev/null || true; }

nginx_connections() {
  local work=$1
  awk '{print $1}' "$work/logs/access.log" | sort -u | wc -l
  : > "$work/logs/access.log"
  kill -USR1 "$(cat "$work/nginx.pid")"
  sleep 0.2
}
