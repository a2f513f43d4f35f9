// Signal dispositions of the process, set first thing at start-up.
#pragma once

// Ignores SIGPIPE: a viewer, the backend or the broker hanging up makes a
// write fail with EPIPE instead of ending the process. 0, or -1 when the
// disposition could not be set.
int process_signals_setup();
