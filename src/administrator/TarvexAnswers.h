// The unit's answers on the control link as documents, read apart from the exchange: each takes
// the reply body as received (any length: fields past its end read as zero) and gives the XML.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace TarvexAnswers
{
std::string ConfigStatus(const std::vector<uint8_t>& reply);
std::string StationInfo(const std::vector<uint8_t>& reply);
std::string L2Status(const std::vector<uint8_t>& reply);
// irss: the IRSS entry's value, empty when the reply has none.
std::string Version(const std::vector<uint8_t>& reply, std::string& irss);
std::string BandwidthStatus(const std::vector<uint8_t>& reply);
} // namespace TarvexAnswers
