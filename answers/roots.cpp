#include "answers/roots.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>

#include "dns/dns_domain.h"
#include "lib/base32decode.h"
#include "lib/byte.h"
#include "lib/hexdecode.h"
#include "lib/open_read.h"
#include "lib/openreadclose.h"
#include "lib/str.h"
#include "lib/stralloc.h"
#include "lib/strtoip.h"

namespace {

constexpr int64_t kSlots = 16;
constexpr int64_t kServersLen = 16 * kSlots;
constexpr int64_t kEntryLen = 33;
constexpr int64_t kKeysLen = kEntryLen * kSlots;
constexpr int64_t kKeyLen = 32;

// One entry per zone file, back to back: zone name (wire form), 256 server
// bytes, 528 key-entry bytes, flag byte ('1' when the file mentions keys).
stralloc data;
stralloc file;
unsigned char *zone;

int flagdnscurvetype1;
int flagdnscurvetype2;

// Offset in data of the first entry whose zone equals q; -1 when none does.
int64_t find(const unsigned char *q) {
  int64_t pos = 0;
  while (pos < data.length) {
    const unsigned char *z = data.bytes + pos;
    if (dns_domain_equal(z, q)) return pos;
    pos += dns_domain_length(z) + kServersLen + kKeysLen + 1;
  }
  return -1;
}

// Offset of the entry of the closest configured zone enclosing q: q itself,
// then each shorter suffix down to the root; -1 when there is none.
int64_t closest(const unsigned char *q) {
  for (int64_t walked = 0; walked < 255; walked += *q + 1, q += *q + 1) {
    int64_t pos = find(q);
    if (pos >= 0) return pos;
    if (!*q) return -1;
  }
  return -1;
}

void setflags(const char *dnscurvetype) {
  if (*dnscurvetype == '1') {
    flagdnscurvetype1 = 0;
    flagdnscurvetype2 = 1;
  } else if (*dnscurvetype == '2') {
    flagdnscurvetype1 = 1;
    flagdnscurvetype2 = 1;
  } else {
    flagdnscurvetype1 = 0;
    flagdnscurvetype2 = 0;
  }
}

// Fills servers and keys from the lines of the file (terminated by '\n');
// returns the number of slots filled.
int64_t parse(unsigned char *servers, unsigned char *keys) {
  int64_t filled = 0;
  int64_t start = 0;
  int64_t key = -1;
  for (int64_t i = 0; i < file.length; ++i) {
    unsigned char c = file.bytes[i];
    if (c == '|') {
      file.bytes[i] = 0;
      key = i + 1;
      continue;
    }
    if (c != '\n') continue;
    file.bytes[i] = 0;
    unsigned char ip[16];
    if (filled < kSlots && strtoip(ip, reinterpret_cast<const char *>(file.bytes + start))) {
      unsigned char *entry = keys + kEntryLen * filled;
      byte_copy(servers + 16 * filled, 16, ip);
      byte_zero(entry, kEntryLen);
      ++filled;
      unsigned char pk[kKeyLen];
      if (key >= 0 && keyparse(pk, kKeyLen, reinterpret_cast<const char *>(file.bytes + key))) {
        byte_copy(entry + 1, kKeyLen, pk);
        entry[0] = static_cast<unsigned char>(flagdnscurvetype1 + 1);
        if (!flagdnscurvetype2 && filled < kSlots) {
          byte_copy(servers + 16 * filled, 16, ip);
          byte_copy(entry + kEntryLen, kEntryLen, entry);
          entry[kEntryLen] = 2;
          ++filled;
        }
      }
    }
    key = -1;
    start = i + 1;
  }
  return filled;
}

// Reads one zone file of the current directory and appends its entry to data.
int readzone(const char *name) {
  if (openreadclose(name, &file, 32) != 1) return 0;
  if (!stralloc_append(&file, "\n")) return 0;
  const char *dotted = str_diff(name, "@") ? name : ".";
  if (!dns_domain_fromdot(&zone, dotted, str_len(dotted))) return 0;

  unsigned char flag = byte_chr(file.bytes, file.length, '|') < file.length ? '1' : 0;
  unsigned char servers[kServersLen];
  unsigned char keys[kKeysLen];
  int64_t filled = parse(servers, keys);
  byte_zero(servers + 16 * filled, 16 * (kSlots - filled));
  byte_zero(keys + kEntryLen * filled, kEntryLen * (kSlots - filled));

  if (!stralloc_catb(&data, zone, dns_domain_length(zone))) return 0;
  if (!stralloc_catb(&data, servers, kServersLen)) return 0;
  if (!stralloc_catb(&data, keys, kKeysLen)) return 0;
  if (!stralloc_append(&data, &flag)) return 0;
  return 1;
}

// Reads every zone file of the servers directory; the caller has saved the
// working directory and restores it.
int readservers() {
  if (chdir("servers") == -1) return 0;
  DIR *dir = opendir(".");
  if (!dir) return 0;
  int r = 1;
  for (;;) {
    errno = 0;
    dirent *d = readdir(dir);
    if (!d) {
      if (errno) r = 0;
      break;
    }
    if (d->d_name[0] == '.') continue;
    if (!readzone(d->d_name)) {
      r = 0;
      break;
    }
  }
  int e = errno;
  closedir(dir);
  errno = e;
  return r;
}

}  // namespace

int roots_init(const char *dnscurvetype) {
  if (dnscurvetype) setflags(dnscurvetype);
  data.length = 0;

  int fdcwd = open_read(".");
  if (fdcwd == -1) return 0;
  int r = readservers();
  int e = errno;
  if (fchdir(fdcwd) == -1) {
    e = errno;
    r = 0;
  }
  close(fdcwd);
  errno = e;
  return r;
}

int roots(unsigned char *servers, unsigned char *keys, int32_t *flag, const unsigned char *q) {
  int64_t pos = find(q);
  if (pos < 0) return 0;
  const unsigned char *entry = data.bytes + pos + dns_domain_length(data.bytes + pos);
  byte_copy(servers, kServersLen, entry);
  byte_copy(keys, kKeysLen, entry + kServersLen);
  *flag = entry[kServersLen + kKeysLen] ? 1 : 0;
  return 1;
}

int roots_same(const unsigned char *a, const unsigned char *b) {
  return closest(a) == closest(b);
}

int keyparse(unsigned char *out, int64_t outlen, const char *text) {
  if (outlen != kKeyLen || !text) return 0;
  int64_t len = str_len(text);
  if (len == 51) return base32decode(out, outlen, text, 51);
  if (len == 64) return hexdecode(out, outlen, text, 64);
  if (len == 54 && str_start(text, "uz5")) return base32decode(out, outlen, text + 3, 51);
  return 0;
}
