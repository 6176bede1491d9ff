// gzip for the page's text files. Beast's deflate (header-only, part of the
// Boost the program links anyway) makes the raw stream; the gzip frame
// around it is a fixed header, the CRC-32 and the length. Only this file
// compiles it.
#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>
#include <cstdint>

#include "web/http.h"

namespace kestrava::web {

std::string Gzip(std::string_view data) {
  namespace zlib = boost::beast::zlib;
  zlib::deflate_stream deflate;
  deflate.reset(9, 15, 8, zlib::Strategy::normal);
  // Magic, deflate, no flags, no time, maximum compression, Unix.
  static constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3};
  std::string out(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  out.resize(sizeof kHeader + deflate.upper_bound(data.size()));
  zlib::z_params zs;
  zs.next_in = data.data();
  zs.avail_in = data.size();
  zs.next_out = out.data() + sizeof kHeader;
  zs.avail_out = out.size() - sizeof kHeader;
  boost::system::error_code ec;
  // With room for the upper bound, one call compresses everything.
  deflate.write(zs, zlib::Flush::finish, ec);
  if (ec != zlib::error::end_of_stream) return {};
  out.resize(sizeof kHeader + zs.total_out);
  boost::crc_32_type crc;
  crc.process_bytes(data.data(), data.size());
  const std::uint32_t trailer[2] = {crc.checksum(), static_cast<std::uint32_t>(data.size())};
  for (std::uint32_t v : trailer) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  return out;
}

}  // namespace kestrava::web
