#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace tarvik::server {

// The HTTPS server configuration from a PEM certificate chain and a PEM file holding exactly
// one private key; the error text follows "TLS certificate or key: ".
std::expected<std::unique_ptr<boost::asio::ssl::context>, std::string> http_tls_context(
    const std::filesystem::path& cert, const std::filesystem::path& key);

// Offers "h2" ahead of "http/1.1" to clients that ask (the HTTP listener serves both).
void offer_http2(boost::asio::ssl::context& ctx);

}  // namespace tarvik::server
