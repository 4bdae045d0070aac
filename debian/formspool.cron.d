# formspool on hosts without systemd (where systemd runs, formspool.timer does
# this): deliver what waits in the spool and retry mail every five minutes,
# and report problems once an hour. Does nothing once the package is removed.
*/5 * * * *	www-data	[ -x /usr/libexec/formspool/formspool-post ] && [ ! -d /run/systemd/system ] && /usr/libexec/formspool/formspool-post sweep
17 * * * *	www-data	[ -x /usr/libexec/formspool/formspool-post ] && [ ! -d /run/systemd/system ] && /usr/libexec/formspool/formspool-post check | grep '^problem:'
