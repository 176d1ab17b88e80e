#pragma once
// Helpers for tests that handle names and packets as byte strings.
#include <string>
#include <vector>

namespace wire {

using Bytes = std::string;

// Wire form from labels, built without the code under test.
inline Bytes labels(const std::vector<Bytes> &ls) {
  Bytes w;
  for (const auto &l : ls) {
    w += static_cast<char>(l.size());
    w += l;
  }
  w += '\0';
  return w;
}

inline const unsigned char *u(const Bytes &b) {
  return reinterpret_cast<const unsigned char *>(b.data());
}

}  // namespace wire
