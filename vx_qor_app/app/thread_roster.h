// The worker threads of the application, started once in a fixed order.
#pragma once

// One row of the roster: a name for the log and the owner's create function.
struct roster_row {
  const char* name;
  int (*create)();
};

// The roster in start order (the table lives in thread_roster.cpp).
const roster_row* thread_roster(int* count);

// Starts every row in order. Results are not examined: a thread that cannot
// start is its owner's concern.
void start_thread_roster();
