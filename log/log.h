#pragma once
#include <cstdint>

// Counters printed by the "stats" line. The service loop keeps the first
// three; the query engine counts upstream responses in tx4 and tx6.
extern uint64_t log_numqueries;
extern uint64_t log_uactive;
extern uint64_t log_tactive;
extern uint64_t tx4;
extern uint64_t tx6;

// Each line leaves in one write as it ends, until log_batch(): from then on
// lines collect in a large area and leave together at log_flush() (or when
// the area is nearly full). Warnings and fatal messages flush it first, so
// the order on descriptor 2 stays the order of events. Writes block: a slow
// reader slows the daemon down but loses nothing.
void log_batch();
void log_flush();

// Names are wire form, addresses 16 bytes, ports/ids/types 2 bytes in
// network order, key entries 33 bytes (kind byte + 32 key bytes).
void log_startup();
void log_dnscurvekey(const unsigned char *key);
void log_query(uint64_t serial, const unsigned char *ip, const unsigned char *port,
               const unsigned char *id, const unsigned char *q, const unsigned char *qtype);
// id, q and qtype may be null: printed as "?".
void log_queryreject(const unsigned char *ip, const unsigned char *port, const unsigned char *id,
                     const unsigned char *q, const unsigned char *qtype, const char *reason);
void log_querydone(uint64_t serial, uint64_t len);
void log_querydrop(uint64_t serial);
void log_tcpopen(const unsigned char *ip, const unsigned char *port);
void log_tcpclose(const unsigned char *ip, const unsigned char *port);

void log_tx(const unsigned char *q, const unsigned char *qtype, const unsigned char *control,
            const unsigned char *servers, const unsigned char *keys, uint32_t flaghaskeys,
            uint32_t level);
void log_cachedanswer(const unsigned char *q, const unsigned char *type);
void log_cachedcname(const unsigned char *dn, const unsigned char *dn2);
void log_cachedns(const unsigned char *control, const unsigned char *ns);
void log_cachednxdomain(const unsigned char *dn);
void log_cachedservfail(const unsigned char *dn, const unsigned char *type);
void log_nxdomain(const unsigned char *server, const unsigned char *q, uint32_t ttl);
void log_nodata(const unsigned char *server, const unsigned char *q, const unsigned char *qtype,
                uint32_t ttl);
void log_lame(const unsigned char *server, const unsigned char *control,
              const unsigned char *referral);
void log_ignore_referral(const unsigned char *server, const unsigned char *control,
                         const unsigned char *referral);
void log_servfail(const unsigned char *dn);
void log_rr(const unsigned char *server, const unsigned char *q, const unsigned char *type,
            const unsigned char *buf, uint64_t len, uint32_t ttl, unsigned char keykind);
void log_rra(const unsigned char *server, const unsigned char *q, const unsigned char *data,
             uint32_t ttl, unsigned char keykind);
void log_rraaaa(const unsigned char *server, const unsigned char *q, const unsigned char *data,
                uint32_t ttl, unsigned char keykind);
void log_rrns(const unsigned char *server, const unsigned char *q, const unsigned char *data,
              uint32_t ttl, unsigned char keykind);
void log_rrcname(const unsigned char *server, const unsigned char *q, const unsigned char *data,
                 uint32_t ttl, unsigned char keykind);
void log_rrptr(const unsigned char *server, const unsigned char *q, const unsigned char *data,
               uint32_t ttl, unsigned char keykind);
void log_rrmx(const unsigned char *server, const unsigned char *q, const unsigned char *mx,
              const unsigned char *pref, uint32_t ttl, unsigned char keykind);
void log_rrsoa(const unsigned char *server, const unsigned char *q, const unsigned char *n1,
               const unsigned char *n2, const unsigned char *misc, uint32_t ttl,
               unsigned char keykind);
void log_stats();
