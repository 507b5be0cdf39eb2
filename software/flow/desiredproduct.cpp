/*
 * Decides whether a unit counts as the firmware's product, ruling out the placeholder types so
 * that two unidentified sides never match.
 */
#include "desiredproduct.h"

#include "deviceinfo.h"

bool isProductType(quint8 type)
{
    if (type == 0 || type == UnknownProductType || type == 255)
        return false;
    return productTypeOf(type) == type;
}

bool isDesiredProduct(const DeviceInfo &unit, const ProductInfo &desired, bool desiredValid)
{
    return desiredValid && isProductType(desired.type) && unit.valid && unit.device_type == desired.type
        && unit.otp_info.product == desired;
}
