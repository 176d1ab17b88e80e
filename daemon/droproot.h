#pragma once

// Confines the process to $ROOT (chdir, then chroot to ".") and runs it as
// group $GID (also the only supplementary group) and user $UID. Returns only
// on success; any failure writes prefix, the message and the error text to
// descriptor 2 and ends the process with status 111.
void droproot(const char *prefix);
