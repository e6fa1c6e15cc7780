// CGI request start-up: environment capture and form decoding.
#pragma once

// The process entry after the stack is set up; returns the exit status
// (-1 when the request cannot be decoded: nothing has been written).
int request_main();
