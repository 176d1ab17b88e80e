#pragma once

// Writes the non-null texts to descriptor 2, after the whole lines waiting
// in buffer_2 (a line not yet ended stays there).
void warn_9(const char *t1, const char *t2 = nullptr, const char *t3 = nullptr,
            const char *t4 = nullptr, const char *t5 = nullptr,
            const char *t6 = nullptr, const char *t7 = nullptr,
            const char *t8 = nullptr, const char *t9 = nullptr);
