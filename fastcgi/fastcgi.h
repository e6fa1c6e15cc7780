// FastCGI mode: the same program serves requests one after another in
// persistent worker processes that a small manager keeps.
#pragma once

// The listening socket when this process is to serve FastCGI: standard
// input when the server started it with a listening socket there, else the
// address in VESTRA_FASTCGI_LISTEN (host:port, :port or a socket path; not
// read in a CGI request, which has GATEWAY_INTERFACE). -1: serve the one CGI
// request. Exits with status 1 and a message when the address cannot be
// opened.
int fastcgi_listener();

// The manager: keeps VESTRA_FASTCGI_WORKERS workers on the socket, replaces
// one that ends and stops them on SIGTERM, SIGINT, SIGHUP or SIGQUIT. With 0
// workers this process serves the requests itself, for a process manager of
// the server's own. Returns the exit status of the process that returns.
int fastcgi_main(int listen_fd);

// A worker: serves requests from the socket one after another until it has
// served max_requests (0: no limit) or the socket fails, and returns 0. A
// request that ends in fatal or error_page ends the worker, with that exit
// status.
int fastcgi_serve(int listen_fd, long max_requests);
