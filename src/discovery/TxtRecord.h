#pragma once
// The DNS-SD TXT record as bytes: one length-prefixed entry per key, keys in
// ascending byte order, each entry "key=value" in UTF-8.
//
//   offset  size  field
//   0       1     n = length of entry 1 (0…255)
//   1       n     "key1=value1", cut after 255 bytes (earlier when a
//                 UTF-8 character would be split)
//   1+n     1     m = length of entry 2
//   2+n     m     "key2=value2"
//   …             and so on; an empty map is zero bytes, not a single 0.
//
// Example: {id: "A", v: "1.0"} → 04 'i' 'd' '=' 'A' 05 'v' '=' '1' '.' '0'.

#include <span>

#include "discovery/DnsSd.h"

namespace quorvel::TxtRecord {

constexpr std::size_t maxEntry = 255;

Bytes data(const TxtMap& txt);

// The reverse, for records that other computers advertise: an entry without
// "=" is a key with an empty value, entries that are empty or start with "="
// are skipped, of a key given twice the first counts, and a length byte that
// runs past the end ends the record.
TxtMap map(std::span<const std::uint8_t> data);

}  // namespace quorvel::TxtRecord
