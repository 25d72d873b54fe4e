#!/usr/bin/env bash
# Sets up the machine, builds, and runs the demo host against DruBase.dll, with a local nginx
# serving the file list that the host downloads through the download engine.
set -euo pipefail
. "$(dirname "$0")/session.sh"
cd "$BUILD_DIR/bin"

# The demo server: a dozen files of 0.2 to 6 MB, made once, on a free loopback port.
server="$BUILD_DIR/demo-server"
mkdir -p "$server/www/demo/pack"
if [ ! -e "$server/www/demo/ready" ]; then
  for i in $(seq 1 12); do
    head -c $(( i * i * 40000 + 200000 )) /dev/urandom > "$server/www/demo/pack/part$i.bin"
  done
  touch "$server/www/demo/ready"
fi
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$server/nginx.conf" <<CONF
daemon on;
worker_processes 1;
pid $server/nginx.pid;
error_log $server/error.log;
events { worker_connections 256; }
http {
  access_log $server/access.log;
  client_body_temp_path $server/cb;
  proxy_temp_path $server/px;
  fastcgi_temp_path $server/fc;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$port; root $server/www; }
}
CONF
/usr/sbin/nginx -p "$server" -c "$server/nginx.conf"
trap 'kill "$(cat "$server/nginx.pid")" 2>/dev/null || true; rm -f config/Dltype.xml config/DlPredefined.xml demo-download.txt;
      wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT

# What a launcher's configuration would hold: the type "demo" from that server into
# demo-download\, where the files stay (nothing to update after the download).
mkdir -p config
cat > config/Dltype.xml <<XML
<?xml version="1.0" encoding="UTF-8"?>
<DlType>
  <Default><Http server="demo"/><param BandWidth="4000" TimeOut="600" NoDataArriveTimeOut="30"/></Default>
  <demo>
    <Path ServerPath="demo" LocalPath="demo-download"/>
    <demand list="DL2TEM demo-download;"/>
  </demo>
</DlType>
XML
cat > config/DlPredefined.xml <<XML
<?xml version="1.0" encoding="UTF-8"?>
<predefined><http><demo count="1"><server ip="127.0.0.1" port="$port"/></demo></http></predefined>
XML
(cd "$server/www/demo" && ls pack | sed 's/^/pack\\/') > demo-download.txt
rm -rf demo-download && mkdir -p demo-download/pack
wine DruHost.exe "$@"
echo "md5 of the server's files and the downloaded ones:"
(cd "$server/www/demo/pack" && md5sum part*.bin) | sort > "$server/served.md5"
(cd demo-download/pack && md5sum part*.bin) | sort > "$server/local.md5"
if cmp -s "$server/served.md5" "$server/local.md5"; then echo "  all equal"; else echo "  DIFFERENT"; exit 1; fi
