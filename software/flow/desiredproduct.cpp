#include "desiredproduct.h"

#include "deviceinfo.h"
#include "productinfo.h"

bool isProductType(quint8 type)
{
    if (type == 0 || type == UnknownProductType || type == 255)
        return false;
    return productTypeOf(type) == type;
}

bool isDesiredProduct(const DeviceInfo &unit, quint8 desiredType, bool desiredValid)
{
    return desiredValid && isProductType(desiredType) && unit.valid && unit.device_type == desiredType;
}
