#pragma once
// The one place that includes Boost.Asio. Boost 1.74's Asio uses std::exchange without including
// <utility>, which g++ 12 in C++20 rejects; including it first keeps every user building.

#include <utility>

#include <boost/asio.hpp>

namespace painel {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
}  // namespace painel
