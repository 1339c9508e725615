# Shared by the download scenarios, the OTA client's scenario and
# bench/report: the device's own HTTP server on the loopback address. Source
# it after upgrade-common.bash (not a scenario itself: lab/test runs only
# *.sh).

# The feed line upgrader(8) gives for a pipe.
FEED='dd ibs=65536 obs=4096 status=none'
URL=http://127.0.0.1:8080

# guest_server: shell lines for guest scripts that bring up the loopback
# interface and serve /srv/www (with CGI programs in /srv/www/cgi-bin) by
# busybox httpd at $URL, and a function `cgi NAME HEADER COMMAND` that puts
# COMMAND at $URL/cgi-bin/NAME: its output is the body, behind HEADER (a
# header line, or empty) and the content type.
guest_server() {
    cat <<'GUEST'
ifconfig lo 127.0.0.1 up
mkdir -p /srv/www/cgi-bin
cgi() {
    printf '#!/bin/sh\nprintf "%sContent-Type: application/octet-stream\\r\\n\\r\\n"\n%s\n' \
        "${2:+$2\\r\\n}" "$3" >/srv/www/cgi-bin/$1
    chmod +x /srv/www/cgi-bin/$1
}
httpd -p 127.0.0.1:8080 -h /srv/www
GUEST
}
