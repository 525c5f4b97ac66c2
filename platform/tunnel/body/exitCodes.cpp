#include "exitCodes.h"

#include "tunnelNames.h"

namespace mirel::tunnel {

QString serviceCodeText(int code)
{
    return serviceErrorText(std::uint32_t(code));
}

} // namespace mirel::tunnel
