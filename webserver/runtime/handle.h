// Handle arrays: growable arrays of pointers whose index is an integer
// handle; the lowest free handle is reused first.
//
// The array is one block: a header (slots allocated, handles in use, the
// lowest slot that may be free, one past the highest in use) followed by
// the slots. The owner holds a pointer to slot 0 and keeps its own max (one
// past the highest handle in use). Growth is 16 slots at a time and the
// free-slot search is linear from the lowest slot that may be free.
#pragma once

constexpr int H_INCR = 16;

// A free handle whose slot is still null (the caller fills it at once), or
// -1 when out of memory (the array is unchanged). map is the address of the
// owner's array pointer, e.g. (void ***) &list.
int hAlloc(void ***map);
// Clears the slot; returns one past the highest handle still in use (0 when
// none, and then the array is released and *map is null).
int hFree(void ***map, int handle);
// hAlloc plus a new zero-filled block of size bytes in the slot (none when
// size <= 0); raises *max past the handle. -1 on failure.
int hAllocEntry(void ***list, int *max, int size);
