/*
 * Code placement of the keyed record paths.
 *
 * A keyed read or write runs its few thousand instructions between two
 * system calls. Where the kernel switches page tables on every system call
 * without tagged address spaces, the processor's translation buffer starts
 * each stretch empty, and every distinct page of code the stretch runs costs
 * a page-table walk; spread over the engine's text, a write's routines sat
 * on about forty pages. The routines a keyed read, write or latch runs every
 * time are marked VELMORA_HOT: the compiler puts them in the hot text
 * section, which the linker lays out in one piece, so they share a handful
 * of pages. Mark only what runs on every such call; anything else marked
 * spreads the hot pages again.
 */
#ifndef VELMORA_HOT_PATH_H
#define VELMORA_HOT_PATH_H

#define VELMORA_HOT __attribute__((hot))

#endif
