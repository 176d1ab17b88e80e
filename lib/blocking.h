/*
 * Declares switching a descriptor to blocking (enable) or non-blocking (disable) mode.
 */
#pragma once

void blocking_enable(int fd);
void blocking_disable(int fd);
