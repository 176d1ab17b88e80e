/*
 * Declares opening a path for writing, starting from an empty file.
 */
#pragma once

int open_trunc(const char *path);
