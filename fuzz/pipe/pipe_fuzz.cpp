// Fuzz target for the sensor cache service's request messages: any bytes a
// client can write to the request pipe go through the parser and, when taken,
// the request handler against the built-in simulated system. The response
// must stay inside its 53 bytes with a data count no larger than its area.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cipmi.h"
#include "ipmicachesvc.h"
#include "pipedata.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    unsetenv("EKIPM_SIM_CONFIG");
    gIpmiSystem.RegisterWithIpmiApi();
    if (gIpmiSystem.InitSystem() != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The service drops reads shorter than a whole message before parsing.
    if (size < kRequestMessageSize)
        return 0;
    RequestBlock request;
    if (RequestParser(data + kReplyPathSize, static_cast<Index>(size - kReplyPathSize), &request) != 0)
        return 0;
    ResponseBlock response{};
    RequestHandler(request, &response);
    if (response.cbData > kResponseDataSize)
        std::abort();
    return 0;
}
