#pragma once
// Sentences of the synthetic wiki, their dev-gateway vectors and the vectors' wire form: the
// data of the vector and search benchmarks: real embedding-like vectors (tools/devgateway, 768 dimensions) of text
// in the wiki's mix of topics.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lorewell::bench {

// Distinct sentences of at least four words, in the wiki's order (consecutive sentences come
// from one page, consecutive pages from one space), until `want` are found. Exits the program
// with status 2 when the wiki has fewer.
std::vector<std::string> WikiSentences(size_t want);

// The vectors of `texts`, in order, from a dev gateway started for the call. Exits the program
// with status 2 when the gateway cannot be started or fails.
std::vector<std::vector<float>> DevGatewayVectors(const std::vector<std::string>& texts);

// Big-endian integers, as the binary wire and COPY forms carry them.
void PutBE16(std::string& out, uint16_t v);
void PutBE32(std::string& out, uint32_t v);

// A vector in the binary wire form of the `vector` type (a query parameter or a COPY field).
std::string VectorWire(const std::vector<float>& v);

}  // namespace lorewell::bench
