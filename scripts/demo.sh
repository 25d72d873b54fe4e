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
      rm -f config/updateconfig.cfg config/version.cfg config/bkgdownload.cfg mmog_data.xml;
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

# The client update: demo-client\ at 1.0.0.1 beside DruHost.exe; the version server's answer
# (served by the same nginx) names a zip and an installer package of 1.0.0.2.
rm -rf demo-client demo-patch && mkdir -p demo-client/data demo-client/bin "$server/www/client"
printf 'a 1.0.0.1' > demo-client/data/a.txt
printf 'game 1.0.0.1' > demo-client/bin/game.dat
printf '<?xml version="1.0"?>\n<VersionUpdateData><ClientConf><VersionData><Version>1.0.0.1</Version></VersionData></ClientConf></VersionUpdateData>\n' > mmog_data.xml
python3 - "$server/www/client" "$port" Installer.exe <<'PY'
import hashlib, struct, sys, zipfile
www, port, installer = sys.argv[1], sys.argv[2], sys.argv[3]
with zipfile.ZipFile(www + '/client-1.0.0.2.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('data/a.txt', b'a 1.0.0.2')
    z.writestr('data/new.txt', b'new 1.0.0.2')
game = b'game 1.0.0.2'
script = b'payload bin\\game.dat %d\n' % len(game) + game + b'\nreport -15 -1 - z 0\n'
with open(installer, 'rb') as f:
    exe = f.read() + script + struct.pack('<I', len(script)) + b'DRUINSTL'
with open(www + '/setup-1.0.0.2.exe', 'wb') as f:
    f.write(exe)
version = (1 << 48) | 2
lines = ['event connected', 'event update', 'branch 31 0 demo']
for strategy, name in ((1, 'client-1.0.0.2.zip'), (4, 'setup-1.0.0.2.exe')):
    data = open(www + '/' + name, 'rb').read()
    lines.append('package %d %d %d %s http://127.0.0.1:%s/client/%s %s 100000' % (
        strategy, (len(data) + 1023) // 1024, version, name, port, name, hashlib.md5(data).hexdigest()))
open(www + '/answer.txt', 'w').write('\n'.join(lines) + '\n')
PY
export VERSERVER_SCRIPT="http://127.0.0.1:$port/client/answer.txt"
wine DruHost.exe "$@"
echo "md5 of the server's files and the downloaded ones:"
(cd "$server/www/demo/pack" && md5sum part*.bin) | sort > "$server/served.md5"
(cd demo-download/pack && md5sum part*.bin) | sort > "$server/local.md5"
if cmp -s "$server/served.md5" "$server/local.md5"; then echo "  all equal"; else echo "  DIFFERENT"; exit 1; fi
echo "the client after its update:"
for f in data/a.txt data/new.txt bin/game.dat; do printf '  %s: %s\n' "$f" "$(cat "demo-client/$f" 2>/dev/null || echo missing)"; done
[ "$(cat demo-client/data/a.txt demo-client/data/new.txt demo-client/bin/game.dat 2>/dev/null)" = \
  "a 1.0.0.2new 1.0.0.2game 1.0.0.2" ] || { echo "  NOT UPDATED"; exit 1; }
