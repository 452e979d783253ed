// Test-only encoders for the reader's decoders: small LZ77 parsers and
// Huffman code builders that produce LZNT1, XPRESS Huffman and LZX streams.
// ntfs-3g cannot write XPRESS or LZX data, so these encoders are the oracle
// the decoders are checked against (round trips), together with hand-made
// malformed inputs.  Slow on purpose (brute-force match search): clarity over
// speed, inputs are a few KiB.

#ifndef QM_NTFS_READER_NTFS_RD_TEST_CODEC_H_
#define QM_NTFS_READER_NTFS_RD_TEST_CODEC_H_

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <functional>
#include <map>
#include <queue>
#include <vector>

namespace qm::ntfs_rd::test {

using Bytes = std::vector<uint8_t>;

// Bytes are emitted by shifting, low byte first, so the streams do not depend on the byte order of
// the host.
inline void PutLe16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutLe32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Pseudo-random but compressible test data: words from a small vocabulary,
// runs, E8 call-like sequences and noise.
inline Bytes SampleData(size_t n, uint32_t seed) {
  static const char* kWords[] = {"alpha ", "beta ", "gamma ", "delta\n", "NTFS ", "record "};
  Bytes out;
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    const uint32_t r = (x >> 16) % 12;
    if (r < 6) {
      for (const char* c = kWords[(x >> 8) % 6]; *c; c++) out.push_back(static_cast<uint8_t>(*c));
    } else if (r < 8) {
      out.insert(out.end(), 5 + (x >> 24) % 20, static_cast<uint8_t>(x >> 3));
    } else if (r < 9) {
      // The operand is below 4096, small enough for LzxDoE8 to translate it as a call target.
      out.push_back(0xE8);
      PutLe32(out, (x >> 4) % 4096);
    } else {
      out.push_back(static_cast<uint8_t>(x >> 11));
    }
  }
  // The last word, run or call can overshoot n, so the tail is cut to the exact size.
  out.resize(n);
  return out;
}

// One LZ77 item.
struct Lz {
  // A match fills length and distance and leaves literal 0; a literal leaves length and distance
  // 0.
  bool match;
  uint8_t literal;
  uint32_t length;
  uint32_t distance;
};

// Greedy brute-force parse: at each position the longest match with
// min_len <= length <= max_len(pos) and distance <= max_dist(pos).
inline std::vector<Lz> Parse(const Bytes& data, size_t begin, size_t end, uint32_t min_len,
                             const std::function<uint32_t(size_t)>& max_len,
                             const std::function<uint32_t(size_t)>& max_dist) {
  std::vector<Lz> items;
  size_t i = begin;
  while (i < end) {
    uint32_t best_len = 0, best_dist = 0;
    // Positions passed to max_dist and max_len count from begin, and the distance is capped at
    // that position. No match reaches before begin, so every LZNT1 chunk can be decoded alone.
    const uint32_t md = std::min<uint32_t>(max_dist(i - begin), static_cast<uint32_t>(i - begin));
    const uint32_t ml = std::min<uint32_t>(max_len(i - begin), static_cast<uint32_t>(end - i));
    for (uint32_t d = 1; d <= md; d++) {
      // The source may overlap the bytes being matched, which is how runs are found: "aaaaa"
      // becomes the literal a and one match of length 4, distance 1.
      uint32_t l = 0;
      while (l < ml && data[i + l] == data[i + l - d]) l++;
      // Strictly greater, with d rising, keeps the smallest distance among equally long matches.
      if (l > best_len) {
        best_len = l;
        best_dist = d;
      }
    }
    if (best_len >= min_len) {
      items.push_back({true, 0, best_len, best_dist});
      i += best_len;
    } else {
      items.push_back({false, data[i], 0, 0});
      i++;
    }
  }
  return items;
}

// Huffman code lengths for the frequencies, limited to max_len (frequencies
// are flattened until the limit holds).  A single used symbol gets length 1.
inline std::vector<uint8_t> CodeLengths(const std::vector<uint32_t>& freq, unsigned max_len) {
  std::vector<uint32_t> f = freq;
  for (;;) {
    std::vector<uint8_t> len(f.size(), 0);
    using Node = std::pair<uint64_t, int>;
    // A min-heap of (weight, node id). Ties go to the lower id, so the same frequencies give the
    // same lengths on each run.
    std::priority_queue<Node, std::vector<Node>, std::greater<Node>> q;
    // parent[n] is the tree node above n, -1 at the root. Used symbols take the first ids in
    // symbol order, which the depth pass below relies on when it counts leaves.
    std::vector<int> parent;
    for (size_t s = 0; s < f.size(); s++) {
      if (f[s]) {
        q.push({f[s], static_cast<int>(parent.size())});
        parent.push_back(-1);
      }
    }
    const size_t leaves = parent.size();
    if (leaves == 0) return len;
    if (leaves == 1) {
      for (size_t s = 0; s < f.size(); s++) {
        if (f[s]) len[s] = 1;
      }
      return len;
    }
    // The two lightest nodes are joined until one root is left. Frequencies 1, 1, 2, 4 end at
    // depths 3, 3, 2, 1.
    while (q.size() > 1) {
      Node a = q.top();
      q.pop();
      Node b = q.top();
      q.pop();
      const int id = static_cast<int>(parent.size());
      parent.push_back(-1);
      parent[a.second] = id;
      parent[b.second] = id;
      q.push({a.first + b.first, id});
    }
    bool ok = true;
    size_t leaf = 0;
    for (size_t s = 0; s < f.size(); s++) {
      if (!f[s]) continue;
      unsigned depth = 0;
      for (int n = static_cast<int>(leaf); parent[n] != -1; n = parent[n]) depth++;
      leaf++;
      if (depth > max_len) ok = false;
      len[s] = static_cast<uint8_t>(depth);
    }
    if (ok) return len;
    // Halving rounds up, so a used symbol never drops to 0 and loses its code. With max_len 2,
    // frequencies 1, 1, 2, 4 become 1, 1, 1, 2 and every depth is then 2. max_len must leave room
    // for all used symbols, or the loop cannot end.
    for (auto& v : f) {
      if (v) v = (v + 1) / 2;
    }
  }
}

// Canonical codes for lengths (MSB-first values).
inline std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& len) {
  std::vector<uint32_t> code(len.size(), 0);
  uint32_t next = 0;
  // Codes are handed out by length, then by symbol, and the counter doubles between lengths.
  // Lengths 3, 3, 2, 1 give 110, 111, 10 and 0. Symbols of length 0 keep code 0, which has no
  // meaning.
  for (unsigned l = 1; l <= 16; l++) {
    for (size_t s = 0; s < len.size(); s++) {
      if (len[s] == l) code[s] = next++;
    }
    next <<= 1;
  }
  return code;
}

// MSB-first bit writer over 16-bit little-endian words.
class BitWriter {
 public:
  // Writes the low n bits of v, highest first; n = 0 writes nothing. Bits reach out_ only as full
  // 16-bit words, so up to 15 may be pending in acc_.
  void Bits(uint32_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      acc_ = static_cast<uint16_t>((acc_ << 1) | ((v >> i) & 1));
      if (++count_ == 16) FlushWord();
    }
  }
  // Pads with zero bits to the next 16-bit boundary (0..15 bits).
  void Align() {
    while (count_ != 0) Bits(0, 1);
  }
  // Bypasses the bit accumulator, so the writer must be aligned first; pending bits would
  // otherwise land after these bytes.
  void RawBytes(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }
  Bytes Finish() {
    Align();
    return out_;
  }
  Bytes& out() { return out_; }

 private:
  void FlushWord() {
    PutLe16(out_, acc_);
    acc_ = 0;
    count_ = 0;
  }
  Bytes out_;
  uint16_t acc_ = 0;
  unsigned count_ = 0;
};

// ---- LZNT1 ----

inline unsigned Lznt1OffsetBits(size_t p) {
  unsigned bits = 0;
  // Counts the bits needed for p - 1, with a floor of 4: p = 16 gives 4, p = 17 gives 5, p = 4095
  // gives 12. p must not be 0, where p - 1 would wrap; a chunk's first item is always a literal,
  // so no match asks for it.
  for (size_t v = p - 1; v; v >>= 1) bits++;
  return std::max(bits, 4u);
}

// Compresses a block into LZNT1 chunks; chunks that do not shrink are
// stored.  force_stored stores every chunk.
inline Bytes Lznt1Compress(const Bytes& data, bool force_stored = false) {
  Bytes out;
  for (size_t c = 0; c < data.size(); c += 4096) {
    const size_t end = std::min(data.size(), c + 4096);
    Bytes body;
    // The 16 bits of a match are split between distance and length, so the limits move with the
    // position: 4 offset bits allow distance 16 and length 4098, 12 offset bits allow distance
    // 4096 and length 18.
    auto items = Parse(
        data, c, end, 3, [](size_t p) { return p == 0 ? 0u : (0xFFFFu >> Lznt1OffsetBits(p)) + 3u; },
        [](size_t p) { return p == 0 ? 0u : 1u << Lznt1OffsetBits(p); });
    size_t p = 0;
    for (size_t i = 0; i < items.size(); i += 8) {
      uint8_t flags = 0;
      Bytes group;
      // A flag byte precedes up to eight items; bit k, counted from the lowest, is set when item k
      // is a match.
      for (size_t k = 0; k < 8 && i + k < items.size(); k++) {
        const Lz& it = items[i + k];
        if (!it.match) {
          group.push_back(it.literal);
          p++;
        } else {
          flags |= static_cast<uint8_t>(1u << k);
          const unsigned ob = Lznt1OffsetBits(p);
          // Distance goes in the top ob bits, less 1, and length in the rest, less 3. At p = 20,
          // ob is 5, so distance 20 and length 5 give (19 << 11) | 2 = 0x9802.
          PutLe16(group, static_cast<uint16_t>(((it.distance - 1) << (16 - ob)) | (it.length - 3)));
          p += it.length;
        }
      }
      body.push_back(flags);
      body.insert(body.end(), group.begin(), group.end());
    }
    // Below this limit the body size less 1 fits the low 12 bits of the header: a body of 100
    // bytes gives 0xB063. A short tail is measured against the same 4096, not against its own
    // length.
    if (force_stored || body.size() >= 4096) {
      // Stored chunks hold exactly 4096 bytes; a short tail is padded.
      PutLe16(out, 0x3FFF);
      out.insert(out.end(), data.begin() + static_cast<long>(c), data.begin() + static_cast<long>(end));
      out.resize(out.size() + (4096 - (end - c)), 0);
    } else {
      PutLe16(out, static_cast<uint16_t>(0xB000 | (body.size() + 2 - 3)));
      out.insert(out.end(), body.begin(), body.end());
    }
  }
  return out;
}

// ---- XPRESS Huffman ----

inline Bytes XpressCompress(const Bytes& data) {
  // The limits keep the length header within 16 bits and the distance within 15 extra bits.
  auto items = Parse(data, 0, data.size(), 3, [](size_t) { return 65535u + 3u; },
                     [](size_t) { return 65535u; });
  std::vector<uint32_t> freq(512, 0);
  // Joins the distance's highest set bit and the capped length header into one symbol. Length 5 at
  // distance 6 gives bits = 2 and l = 2, so 256 + 32 + 2 = 290.
  auto symbol_of = [](const Lz& it) -> unsigned {
    if (!it.match) return it.literal;
    const uint32_t l = it.length - 3;
    unsigned bits = 0;
    while ((it.distance >> (bits + 1)) != 0) bits++;
    return 256 + (bits << 4) + std::min<uint32_t>(l, 15);
  };
  for (const Lz& it : items) freq[symbol_of(it)]++;
  // A complete code needs at least two symbols.
  unsigned used = 0;
  for (auto f : freq) used += f != 0;
  // The filler symbol is 0, or 1 when 0 is the one in use. It only completes the code and is never
  // written to the stream.
  if (used < 2) freq[freq[0] ? 1 : 0]++;
  // Lengths are stored in 4 bits each, hence the limit of 15.
  const std::vector<uint8_t> len = CodeLengths(freq, 15);
  const std::vector<uint32_t> code = CanonicalCodes(len);

  Bytes out(256, 0);
  for (unsigned i = 0; i < 256; i++) out[i] = static_cast<uint8_t>(len[2 * i] | (len[2 * i + 1] << 4));
  // Lay the stream out as the decoder reads it: words are loaded when fewer
  // than 16 bits are left; extra length bytes go where the input position is
  // at that moment.
  std::vector<size_t> word_pos = {256, 258};
  // Two words are reserved up front because the decoder loads two before its first symbol.
  out.resize(260);
  std::vector<uint8_t> bits;
  uint64_t consumed = 0;
  // Queues n bits and reserves the next word's place at the moment the decoder would load it.
  // After 17 bits, 15 of the first 32 are left, so a third word is placed. A call adds at most 15
  // bits, so one new word always brings the count back above 16.
  auto step = [&](uint32_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) bits.push_back((v >> i) & 1);
    consumed += n;
    if (16 * word_pos.size() - consumed < 16) {
      word_pos.push_back(out.size());
      out.resize(out.size() + 2);
    }
  };
  for (const Lz& it : items) {
    const unsigned s = symbol_of(it);
    step(code[s], len[s]);
    if (!it.match) continue;
    const uint32_t l = it.length - 3;
    // These bytes go between the symbol and its distance bits, because the decoder takes them
    // there. Length 40 has l = 37 and one byte of 22; length 300 has l = 297, written as 255 and
    // then the full 16-bit l.
    if (l >= 15) {
      if (l - 15 < 255) {
        out.push_back(static_cast<uint8_t>(l - 15));
      } else {
        out.push_back(255);
        PutLe16(out, static_cast<uint16_t>(l));
      }
    }
    const unsigned nb = (s - 256) >> 4;
    // Only the bits below the distance's leading one are written; distance 1 needs none.
    step(it.distance - (1u << nb), nb);
  }
  // Words are filled in last, once all bits are known. Bits past the end are written as zero.
  for (size_t w = 0; w < word_pos.size(); w++) {
    uint16_t v = 0;
    for (size_t b = 0; b < 16; b++) {
      const size_t at = 16 * w + b;
      v = static_cast<uint16_t>((v << 1) | (at < bits.size() ? bits[at] : 0));
    }
    out[word_pos[w]] = static_cast<uint8_t>(v);
    out[word_pos[w] + 1] = static_cast<uint8_t>(v >> 8);
  }
  return out;
}

// ---- LZX ----

// Forward E8 translation (what a compressor applies before encoding).
inline void LzxDoE8(Bytes& b) {
  // Also keeps size - 10 in the loop bound from wrapping. No call starting in the last 10 bytes is
  // translated.
  if (b.size() <= 10) return;
  for (size_t i = 0; i < b.size() - 10;) {
    if (b[i] != 0xE8) {
      i++;
      continue;
    }
    int32_t r;
    std::memcpy(&r, &b[i + 1], 4);
    const int64_t pos = static_cast<int64_t>(i);
    int64_t v = r;
    // Relative targets become absolute ones, and the values pushed out of range are moved to the
    // negative side, so the mapping can be undone. At pos 100, 50 becomes 150 and 11999950 becomes
    // -50.
    if (r >= -pos && r < 12000000 - pos) {
      v = r + pos;
    } else if (r >= 12000000 - pos && r < 12000000) {
      v = r - 12000000;
    }
    const auto w = static_cast<int32_t>(v);
    std::memcpy(&b[i + 1], &w, 4);
    // The operand is skipped, so an E8 byte inside it does not start another translation.
    i += 5;
  }
}

// size counts decoded bytes. Any size other than 32768 is written in 16 bits, so it must stay
// below 65536.
struct LzxBlockPlan {
  unsigned type;  // 1 verbatim, 2 aligned, 3 uncompressed
  size_t size;
};

// The bit writer, the three repeated offsets and the previous code lengths carry over from block
// to block and are not reset by Encode. Use a new encoder for each chunk.
class LzxEncoder {
 public:
  // Encodes data (already E8-translated) as the given blocks, which must
  // cover it exactly.
  Bytes Encode(const Bytes& data, const std::vector<LzxBlockPlan>& blocks, bool use_zero_runs = true) {
    size_t p = 0;
    for (const LzxBlockPlan& b : blocks) {
      WriteHeader(b);
      if (b.type == 3) {
        w_.Align();
        // An uncompressed block carries the current repeated offsets, so the blocks after it can
        // go on using them.
        const uint32_t rs[3] = {r_[0], r_[1], r_[2]};
        for (uint32_t r : rs) {
          Bytes t;
          PutLe32(t, r);
          w_.RawBytes(t.data(), 4);
        }
        w_.RawBytes(data.data() + p, b.size);
        // A pad byte after an odd size puts the next block header on a 16-bit boundary.
        if (b.size & 1) w_.out().push_back(0);
      } else {
        Compressed(data, p, p + b.size, b.type, use_zero_runs);
      }
      p += b.size;
    }
    return w_.Finish();
  }

 private:
  // A full 32768-byte block is marked by a single 1 bit; other sizes take a 0 bit and 16 bits of
  // size.
  void WriteHeader(const LzxBlockPlan& b) {
    w_.Bits(b.type, 3);
    if (b.size == 32768) {
      w_.Bits(1, 1);
    } else {
      w_.Bits(0, 1);
      w_.Bits(static_cast<uint32_t>(b.size), 16);
    }
  }

  // Finds the slot whose range holds distance + 2. Distance 9 gives 11, which is in slot 6 (base
  // 8, 2 extra bits, range 8..11), leaving the value 3. The search limit of 32000 stays within
  // slot 29, so the final return is not reached.
  static unsigned SlotOf(uint32_t formatted, unsigned* extra, uint32_t* base) {
    for (unsigned slot = 3; slot < 30; slot++) {
      const unsigned e = slot < 4 ? 0 : slot / 2 - 1;
      const uint32_t bs = slot == 3 ? 3u : (2u + slot % 2) << (slot / 2 - 1);
      if (formatted >= bs && formatted < bs + (1u << e)) {
        *extra = e;
        *base = bs;
        return slot;
      }
    }
    return 0;
  }

  // One literal or match, held back until the codes are known. A literal's main symbol is its
  // byte; a match uses 256 + slot * 8 + length header.
  struct Sym {
    unsigned main;
    int len_sym;      // -1 when none
    unsigned extra;   // extra bit count
    uint32_t value;   // extra bits value
  };

  // Works in two passes, since the code lengths must precede the symbols: first parse into syms,
  // updating r_ on the way, then count, build the codes and write.
  void Compressed(const Bytes& data, size_t begin, size_t end, unsigned type, bool use_zero_runs) {
    // Matches may reach back into earlier blocks of the chunk.
    std::vector<Sym> syms;
    size_t i = begin;
    while (i < end) {
      uint32_t best_len = 0, best_dist = 0;
      for (uint32_t d = 1; d <= i && d <= 32000; d++) {
        // The cap of 257 makes the largest length symbol 257 - 9 = 248, the last of the 249.
        uint32_t l = 0;
        while (l < 257 && i + l < end && data[i + l] == data[i + l - d]) l++;
        // Prefer repeated offsets on ties.
        const bool rep = d == r_[0] || d == r_[1] || d == r_[2];
        if (l > best_len || (l == best_len && l >= 2 && rep)) {
          best_len = l;
          best_dist = d;
        }
      }
      if (best_len < 3) {
        syms.push_back({data[i], -1, 0, 0});
        i++;
        continue;
      }
      // Lengths 3 to 8 fit in the header alone. From 9 on the header is 7 and a length symbol
      // follows: 9 gives 0, 20 gives 11.
      const unsigned header = std::min(best_len - 2, 7u);
      const int len_sym = header == 7 ? static_cast<int>(best_len - 9) : -1;
      unsigned slot, extra = 0;
      uint32_t value = 0;
      if (best_dist == r_[0]) {
        slot = 0;
      } else if (best_dist == r_[1]) {
        slot = 1;
        // A reused offset trades places with the first one; the others are not shifted. The
        // decoder must change its list in the same way, or later slots 0 to 2 name other
        // distances.
        std::swap(r_[0], r_[1]);
      } else if (best_dist == r_[2]) {
        slot = 2;
        std::swap(r_[0], r_[2]);
      } else {
        uint32_t base = 0;
        slot = SlotOf(best_dist + 2, &extra, &base);
        value = best_dist + 2 - base;
        // A new distance pushes the oldest out; copying from the back keeps the values from being
        // overwritten too early.
        r_[2] = r_[1];
        r_[1] = r_[0];
        r_[0] = best_dist;
      }
      syms.push_back({256 + slot * 8 + header, len_sym, extra, value});
      i += best_len;
    }
    std::vector<uint32_t> mf(496, 0), lf(249, 0), af(8, 0);
    for (const Sym& s : syms) {
      mf[s.main]++;
      if (s.len_sym >= 0) lf[static_cast<size_t>(s.len_sym)]++;
      if (type == 2 && s.extra >= 3) af[s.value & 7]++;
    }
    const auto ml = CodeLengths(mf, 16);
    const auto ll = CodeLengths(lf, 16);
    // Aligned code lengths are written as 3-bit fields, hence the limit of 7.
    const auto al = CodeLengths(af, 7);
    if (type == 2) {
      for (unsigned k = 0; k < 8; k++) w_.Bits(al[k], 3);
    }
    // The main lengths go out in two parts, literals then matches, each with its own pretree.
    WriteLengths(ml, 0, 256, main_prev_, use_zero_runs);
    WriteLengths(ml, 256, 496, main_prev_, use_zero_runs);
    WriteLengths(ll, 0, 249, len_prev_, use_zero_runs);
    const auto mc = CanonicalCodes(ml), lc = CanonicalCodes(ll), ac = CanonicalCodes(al);
    for (const Sym& s : syms) {
      w_.Bits(mc[s.main], ml[s.main]);
      if (s.len_sym >= 0) w_.Bits(lc[static_cast<size_t>(s.len_sym)], ll[static_cast<size_t>(s.len_sym)]);
      // In an aligned block the low three extra bits go through the aligned code: 5 extra bits of
      // value 22 are written as 2 in two plain bits, then symbol 6.
      if (type == 2 && s.extra >= 3) {
        w_.Bits(s.value >> 3, s.extra - 3);
        w_.Bits(ac[s.value & 7], al[s.value & 7]);
      } else {
        w_.Bits(s.value, s.extra);
      }
    }
  }

  // Pretree-coded deltas; zero runs use symbols 17 and 18 when asked.
  void WriteLengths(const std::vector<uint8_t>& lens, size_t a, size_t b, std::vector<uint8_t>& prev,
                    bool use_zero_runs) {
    struct Item {
      unsigned sym, extra_bits;
      uint32_t extra;
    };
    std::vector<Item> items;
    for (size_t i = a; i < b;) {
      size_t run = 0;
      while (use_zero_runs && i + run < b && lens[i + run] == 0) run++;
      // Symbol 18 covers 20 to 51 zeros and symbol 17 covers 4 to 19; the loop picks up what is
      // left. A run of 60 becomes 51 (extra 31) and 9 (extra 5).
      if (run >= 20) {
        const size_t n = std::min<size_t>(run, 51);
        items.push_back({18, 5, static_cast<uint32_t>(n - 20)});
        i += n;
      } else if (run >= 4) {
        items.push_back({17, 4, static_cast<uint32_t>(run - 4)});
        i += run;
      } else {
        // The delta is previous minus new, modulo 17: from 3 to 5 it is 15, and (3 + 17 - 15) % 17
        // gives 5 back.
        items.push_back({static_cast<unsigned>((prev[i] + 17 - lens[i]) % 17), 0, 0});
        i++;
      }
    }
    // Becomes the base of the next compressed block's deltas; uncompressed blocks leave it alone.
    for (size_t i = a; i < b; i++) prev[i] = lens[i];
    std::vector<uint32_t> pf(20, 0);
    for (const Item& it : items) pf[it.sym]++;
    const auto pl = CodeLengths(pf, 15);
    const auto pc = CanonicalCodes(pl);
    for (unsigned k = 0; k < 20; k++) w_.Bits(pl[k], 4);
    for (const Item& it : items) {
      w_.Bits(pc[it.sym], pl[it.sym]);
      w_.Bits(it.extra, it.extra_bits);
    }
  }

  BitWriter w_;
  uint32_t r_[3] = {1, 1, 1};
  // All zero at the start, so the first block's deltas are taken against length 0.
  std::vector<uint8_t> main_prev_ = std::vector<uint8_t>(496, 0);
  std::vector<uint8_t> len_prev_ = std::vector<uint8_t>(249, 0);
};

}  // namespace qm::ntfs_rd::test

#endif  // QM_NTFS_READER_NTFS_RD_TEST_CODEC_H_
