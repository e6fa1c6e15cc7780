#!/usr/bin/env python3
"""Uuencoded attachments and mail, read back by tools we did not write:
binascii decodes what uuencode and upload make, and the email module parses
the message that sendmail hands to a recording mail program."""
import binascii
import email
import email.policy
import os
import random
import resource
import sys
import urllib.parse

from cgi_site import Checks, Site, multipart

HEADER = (b"Content-Type: %s\nContent-Transfer-Encoding: x-uuencode\n"
          b"Content-Disposition: attachment; filename=\"%s\"\n\nbegin 644 %s\n")


def decode_attachment(checks, what, text, name, kind):
    """The bytes of one attachment text, its frame checked exactly."""
    head = HEADER % (kind, name, name)
    checks.equal(what + ": header", text[:len(head)], head)
    checks.true(what + ": ends with the ` line and end", text.endswith(b"\n`\nend\n"))
    lines = text[len(head):-len(b"`\nend\n")].split(b"\n")[:-1]
    for line in lines[:-1]:
        checks.equal(what + ": a full line", (line[:1], len(line)), (b"M", 61))
    return b"".join(binascii.a2b_uu(line) for line in lines)


def uuencode_operator(binary, checks):
    rng = random.Random(7)
    # Every byte but NUL (a text ends there) and CR (form values normalise it).
    alphabet = [b for b in range(1, 256) if b != 13]
    with Site(binary) as site:
        site.write("page.html", "^optimize[no]^uuencode[^form[t];^form[n]]")
        for n in (1, 2, 3, 4, 44, 45, 46, 47, 89, 90, 91, 135, 136, 1000):
            data = bytes(rng.choice(alphabet) for _ in range(n))
            query = urllib.parse.urlencode({"t": data, "n": "f.zip"})
            status, _, body = site.run({"QUERY_STRING": query})
            checks.equal("uuencode of %d bytes: status" % n, status, 0)
            got = decode_attachment(checks, "uuencode of %d bytes" % n, body, b"f.zip",
                                    b"application/zip")
            checks.equal("uuencode of %d bytes: decoded" % n, got, data)


def upload_uuencode(binary, checks):
    rng = random.Random(11)
    sizes = (1, 2, 3, 45, 46, 300, 4096)
    files = [bytes(rng.randrange(256) for _ in range(n)) for n in sizes]
    files[2] = b"\x00\r\n"  # NUL and line ends stay bytes
    content_type, body = multipart([(b"f%d" % i, data, b"x.bin") for i, data in enumerate(files)])
    with Site(binary) as site:
        site.write("page.html", "^optimize[no]" + "".join(
            "^upload[f%d;uuencode;x.bin]~~" % i for i in range(len(files))))
        status, _, out = site.run(body=body, content_type=content_type)
        checks.equal("upload uuencode: status", status, 0)
        texts = out.split(b"~~")[:-1]  # "~" is outside the uuencode alphabet
        checks.equal("upload uuencode: attachments", len(texts), len(files))
        for data, text in zip(files, texts):
            got = decode_attachment(checks, "upload uuencode of %d bytes" % len(data), text,
                                    b"x.bin", b"Application/Octet-Stream")
            checks.equal("upload uuencode of %d bytes: decoded" % len(data), got, data)


RECORDER = b"#!/bin/sh\ncat > mail.eml\necho \"$*\" > args.txt\n"

MESSAGE = """^sendmail[To: ^form[to]
Subject: Report
MIME-Version: 1.0
Content-Type: multipart/mixed^; boundary="=-=part=-="

--=-=part=-=
Content-Type: text/plain^; charset=koi8-r

\u041e\u0442\u0447\u0451\u0442 \u0433\u043e\u0442\u043e\u0432.
--=-=part=-=
^upload[photo;uuencode;photo.jpg]
--=-=part=-=--
]sent"""


def mail(binary, checks):
    photo = bytes(random.Random(3).randrange(256) for _ in range(5000))
    content_type, body = multipart([(b"photo", photo, b"C:\\pics\\photo.jpg")])
    with Site(binary) as site:
        site.write("record.sh", RECORDER, executable=True)
        site.write("page.html", MESSAGE.encode("cp1251"))
        status, _, out = site.run({"VESTRA_SENDMAIL": site.path("record.sh"),
                                   "SOURCE_CHARSET": "windows-1251",
                                   "QUERY_STRING": "to=ann%40example.org%0ABcc:+eve%40example.org"},
                                  body=body, content_type=content_type)
        checks.equal("mail: status and result", (status, out), (0, b"sent"))
        checks.equal("mail: arguments", site.read("args.txt"), b"-t\n")
        msg = email.message_from_bytes(site.read("mail.eml"), policy=email.policy.default)
        raw = email.message_from_bytes(site.read("mail.eml"), policy=email.policy.compat32)
        checks.equal("mail: To, the form value's line break a space", raw["To"],
                     "ann@example.org Bcc: eve@example.org")
        checks.equal("mail: no header from the form value", msg["Bcc"], None)
        checks.equal("mail: Subject", str(msg["Subject"]), "Report")
        parts = list(msg.iter_parts()) if msg.is_multipart() else []
        checks.equal("mail: parts", len(parts), 2)
        if len(parts) == 2:
            text, attachment = parts
            checks.equal("mail: text in KOI8-R",
                         text.get_payload(decode=True).decode("koi8_r").strip(),
                         "\u041e\u0442\u0447\u0451\u0442 \u0433\u043e\u0442\u043e\u0432.")
            checks.equal("mail: attachment type", attachment.get_content_type(), "image/jpeg")
            checks.equal("mail: attachment name", attachment.get_filename(), "photo.jpg")
            checks.equal("mail: attachment bytes", attachment.get_payload(decode=True), photo)


def pipe_error(binary, checks):
    """Without descriptors for all three pipes the program cannot be started.
    Six leave room for the standard streams, one pipe (and a descriptor the
    sanitizer runtime keeps) but not the next pipe; the log still opens."""
    with Site(binary) as site:
        site.write("record.sh", RECORDER, executable=True)
        site.write("page.html", "^optimize[no][^sendmail[To: a]]")

        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (6, 6))

        status, _, out = site.run({"VESTRA_SENDMAIL": site.path("record.sh")},
                                  preexec_fn=few_descriptors)
        checks.equal("pipe error: result", (status, out), (0, b"[[sendmail pipe error]]"))
        log = site.read("error_log").decode("latin-1")
        checks.true("pipe error: log line %r" % log,
                    log.endswith(": sendmail: %s pipe error\n" % site.path("record.sh")))
        checks.true("pipe error: nothing sent", not os.path.exists(site.path("mail.eml")))


def main():
    binary = sys.argv[1]
    checks = Checks()
    uuencode_operator(binary, checks)
    upload_uuencode(binary, checks)
    mail(binary, checks)
    pipe_error(binary, checks)
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
