#pragma once

// 1 when the client at the 16-byte address may use the daemon: loopback
// always; otherwise when an entry ip4/<address> or ip6/<address>, or one
// named after a leading part of it ending at a whole octet or group, exists
// relative to the current directory. 0 otherwise.
[[nodiscard]] int okclient(const unsigned char *ip);
