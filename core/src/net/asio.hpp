#pragma once
// Single entry point for Asio in the engine. Boost 1.74's awaitable.hpp needs <utility> first.
#include <utility>

#include <boost/asio.hpp>

namespace clash {
namespace asio = boost::asio;
using error_code = boost::system::error_code;
template <class T = void>
using task = asio::awaitable<T>;
}  // namespace clash
