#include "session/VideoFormat.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace quorvel {

namespace {

constexpr std::size_t maxSetSize = 0xFFFF;  // the record's 16-bit length field
constexpr std::uint8_t nalLengthSizeMinusOne = 3;

// NAL unit types the record may carry.
constexpr std::uint8_t h264Sps = 7, h264Pps = 8;
constexpr std::uint8_t hevcVps = 32, hevcSps = 33, hevcPps = 34, hevcPrefixSei = 39,
                       hevcSuffixSei = 40;

// The payload with its emulation-prevention bytes (00 00 03) removed, so that
// fields can be read bit by bit.
Bytes unescape(const Bytes& nal, std::size_t from) {
    Bytes out;
    out.reserve(nal.size());
    int zeros = 0;
    for (std::size_t i = from; i < nal.size(); ++i) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        out.push_back(nal[i]);
    }
    return out;
}

class BitReader {
public:
    explicit BitReader(const Bytes& data) : data_(data) {}

    std::uint64_t bits(int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (pos_ >= data_.size() * 8) {
                ok_ = false;
                return 0;
            }
            v = (v << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
            ++pos_;
        }
        return v;
    }
    // Exp-Golomb, as the parameter sets code their variable-length fields.
    std::uint64_t ue() {
        int zeros = 0;
        while (ok_ && bits(1) == 0) {
            if (++zeros > 31) ok_ = false;
        }
        return ok_ ? (std::uint64_t{1} << zeros) - 1 + bits(zeros) : 0;
    }
    bool ok() const { return ok_; }

private:
    const Bytes& data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

void putU16(Bytes& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

std::uint8_t h264Type(const Bytes& nal) { return nal[0] & 0x1F; }
std::uint8_t hevcType(const Bytes& nal) { return (nal[0] >> 1) & 0x3F; }

// avcC:
//   +---------+---------+--------+-------+--------------+---------------+
//   | version | profile | compat | level | 111111 | len-1 | 111 | #SPS  |
//   |  1 byte | 1 byte  | 1 byte |1 byte |     1 byte   |    1 byte     |
//   +---------+---------+--------+-------+--------------+---------------+
//   then per SPS: 16-bit length, bytes; #PPS (1 byte); per PPS: length, bytes
std::optional<Bytes> avcC(const std::vector<Bytes>& sets) {
    std::vector<const Bytes*> sps, pps;
    for (const Bytes& s : sets) {
        if (h264Type(s) == h264Sps) sps.push_back(&s);
        else if (h264Type(s) == h264Pps) pps.push_back(&s);
        else return std::nullopt;
    }
    if (sps.empty() || pps.empty() || sps.size() > 31 || pps.size() > 255) return std::nullopt;
    Bytes header = unescape(*sps.front(), 1);
    if (header.size() < 3) return std::nullopt;

    Bytes out = {1, header[0], header[1], header[2], 0xFC | nalLengthSizeMinusOne,
                 static_cast<std::uint8_t>(0xE0 | sps.size())};
    for (const Bytes* s : sps) {
        putU16(out, s->size());
        out.insert(out.end(), s->begin(), s->end());
    }
    out.push_back(static_cast<std::uint8_t>(pps.size()));
    for (const Bytes* s : pps) {
        putU16(out, s->size());
        out.insert(out.end(), s->begin(), s->end());
    }
    return out;
}

// What hvcC repeats from the first SPS.
struct HevcSpsHeader {
    std::array<std::uint8_t, 12> generalProfile{};  // profile space … level, as coded
    unsigned subLayers = 1;
    bool temporalIdNested = false;
    unsigned chromaFormat = 1;
    unsigned lumaDepthMinus8 = 0, chromaDepthMinus8 = 0;
};

std::optional<HevcSpsHeader> readHevcSps(const Bytes& nal) {
    Bytes rbsp = unescape(nal, 2);
    BitReader r(rbsp);
    HevcSpsHeader h;
    r.bits(4);  // video parameter set id
    unsigned maxSubLayersMinus1 = static_cast<unsigned>(r.bits(3));
    h.subLayers = maxSubLayersMinus1 + 1;
    h.temporalIdNested = r.bits(1) != 0;
    for (auto& b : h.generalProfile) b = static_cast<std::uint8_t>(r.bits(8));

    std::array<bool, 8> profilePresent{}, levelPresent{};
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = r.bits(1) != 0;
        levelPresent[i] = r.bits(1) != 0;
    }
    if (maxSubLayersMinus1 > 0)
        for (unsigned i = maxSubLayersMinus1; i < 8; ++i) r.bits(2);
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
        if (profilePresent[i]) r.bits(88);
        if (levelPresent[i]) r.bits(8);
    }

    r.ue();  // sequence parameter set id
    h.chromaFormat = static_cast<unsigned>(r.ue());
    if (h.chromaFormat == 3) r.bits(1);  // separate colour planes
    r.ue();                              // width
    r.ue();                              // height
    if (r.bits(1)) {                     // conformance window
        for (int i = 0; i < 4; ++i) r.ue();
    }
    h.lumaDepthMinus8 = static_cast<unsigned>(r.ue());
    h.chromaDepthMinus8 = static_cast<unsigned>(r.ue());
    if (!r.ok() || h.chromaFormat > 3 || h.lumaDepthMinus8 > 8 || h.chromaDepthMinus8 > 8)
        return std::nullopt;
    return h;
}

// hvcC: a 23-byte header (profile, tier and level as in the SPS, chroma
// format, bit depths, sub-layers, NAL length size) followed by one array per
// NAL unit type: type (1 byte), count (2), then per unit its 16-bit length and
// bytes.
std::optional<Bytes> hvcC(const std::vector<Bytes>& sets) {
    constexpr std::array<std::uint8_t, 5> order = {hevcVps, hevcSps, hevcPps, hevcPrefixSei,
                                                   hevcSuffixSei};
    std::array<std::vector<const Bytes*>, order.size()> arrays;
    for (const Bytes& s : sets) {
        if (s.size() < 2) return std::nullopt;
        auto it = std::find(order.begin(), order.end(), hevcType(s));
        if (it == order.end()) return std::nullopt;
        arrays[it - order.begin()].push_back(&s);
    }
    if (arrays[0].empty() || arrays[1].empty() || arrays[2].empty()) return std::nullopt;
    auto sps = readHevcSps(*arrays[1].front());
    if (!sps) return std::nullopt;

    Bytes out;
    out.push_back(1);
    out.insert(out.end(), sps->generalProfile.begin(), sps->generalProfile.end());
    out.insert(out.end(), {0xF0, 0x00,  // no minimum spatial segmentation
                           0xFC,        // parallelism unknown
                           static_cast<std::uint8_t>(0xFC | sps->chromaFormat),
                           static_cast<std::uint8_t>(0xF8 | sps->lumaDepthMinus8),
                           static_cast<std::uint8_t>(0xF8 | sps->chromaDepthMinus8),
                           0x00, 0x00,  // frame rate unknown
                           static_cast<std::uint8_t>((sps->subLayers & 7) << 3 |
                                                     (sps->temporalIdNested ? 4 : 0) |
                                                     nalLengthSizeMinusOne)});
    std::uint8_t count = 0;
    for (const auto& a : arrays) count += a.empty() ? 0 : 1;
    out.push_back(count);
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        if (arrays[i].empty()) continue;
        out.push_back(order[i]);  // not complete: the stream may repeat sets in band
        putU16(out, arrays[i].size());
        for (const Bytes* s : arrays[i]) {
            putU16(out, s->size());
            out.insert(out.end(), s->begin(), s->end());
        }
    }
    return out;
}

}  // namespace

std::optional<VideoFormat> VideoFormat::fromParameterSets(VideoCodec codec,
                                                          const std::vector<Bytes>& sets) {
    for (const Bytes& s : sets) {
        // An empty set or a set the forbidden bit marks as damaged is no set.
        if (s.empty() || s.size() > maxSetSize || (s[0] & 0x80)) return std::nullopt;
    }
    auto record = codec == VideoCodec::h264 ? avcC(sets) : hvcC(sets);
    if (!record) return std::nullopt;
    return VideoFormat{codec, sets, std::move(*record)};
}

}  // namespace quorvel
