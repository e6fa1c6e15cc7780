#!/bin/sh
# A site program run by exec in more.html: CGI headers, an empty line, then
# the text that lands in the page.
printf 'Content-type: text/html\n\n'
printf 'Hello from a program: query "%s", path "%s", page %s\n' "$QUERY_STRING" "$PATH_INFO" "$DOCUMENT_URI"
