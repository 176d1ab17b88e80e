"""Parses a DNS message given as hex in a file and prints it record by record.

Used by the answer builder's tests as an independent parser. Output lines:
  header ID FLAGS QDCOUNT ANCOUNT NSCOUNT ARCOUNT
  question NAME CLASS TYPE
  SECTION NAME TTL CLASS TYPE RDATA
"""
import sys

import dns.message
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.wire


def main():
    with open(sys.argv[1]) as f:
        wire = bytes.fromhex(f.read().strip())
    # The whole message must parse as one.
    dns.message.from_wire(wire)
    p = dns.wire.Parser(wire)
    ident, flags, qd, an, ns, ar = p.get_struct("!HHHHHH")
    print(f"header {ident} {flags:04x} {qd} {an} {ns} {ar}")
    for _ in range(qd):
        name = p.get_name()
        rtype, rclass = p.get_struct("!HH")
        print("question", name.to_text(), dns.rdataclass.to_text(rclass),
              dns.rdatatype.to_text(rtype))
    for section, count in (("answer", an), ("authority", ns), ("additional", ar)):
        for _ in range(count):
            name = p.get_name()
            rtype, rclass, ttl, rdlen = p.get_struct("!HHIH")
            with p.restrict_to(rdlen):
                rd = dns.rdata.from_wire_parser(rclass, rtype, p)
            line = " ".join([section, name.to_text(), str(ttl), dns.rdataclass.to_text(rclass),
                             dns.rdatatype.to_text(rtype), rd.to_text()])
            print(line.rstrip())
    if p.remaining():
        print("trailing", p.remaining())


if __name__ == "__main__":
    main()
