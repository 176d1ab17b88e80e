/*
 * Declares opening a path for reading; returns the descriptor or -1.
 */
#pragma once

int open_read(const char *path);
