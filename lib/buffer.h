#pragma once
#include <cstdint>

using buffer_op = int64_t (*)(int fd, const void *p, int64_t n);

struct buffer {
  unsigned char *space;
  int64_t pending;
  int64_t spacelen;
  int fd;
  buffer_op op;
};

// The shared 256-byte buffer on descriptor 2 that every log line goes through.
extern buffer *buffer_2;

void buffer_init(buffer *b, buffer_op op, int fd, void *space, int64_t spacelen);
int buffer_put(buffer *b, const void *p, int64_t n);
int buffer_puts(buffer *b, const char *s);
int buffer_putalign(buffer *b, const void *p, int64_t n);
int buffer_putsalign(buffer *b, const char *s);
int buffer_flush(buffer *b);
// Writes the staged bytes up to and including the last newline; a line not
// yet ended stays staged.
int buffer_flushlines(buffer *b);
int buffer_putflush(buffer *b, const void *p, int64_t n);
int buffer_putsflush(buffer *b, const char *s);
int64_t buffer_unixwrite(int fd, const void *p, int64_t n);
