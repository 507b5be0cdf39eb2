#pragma once

#include "productinfo.h"

#include <QtGlobal>

struct DeviceInfo;

// True for a type byte that names a real product of the product table; 0 (invalid),
// 255 (undefined) and 254 (unknown) are table rows but no product.
bool isProductType(quint8 type);

// Whether a unit counts as the product the embedded firmware is built for: the
// product its OTP area names equals the firmware's, type and variant bytes alike.
// That is the equality identification applies when it confirms the firmware on a
// unit, so a unit judged here the desired product can be confirmed once the
// firmware is written; one whose variant bytes differ could never be, and would be
// offered the same upgrade again after every write. An unreadable embedded image
// yields type 0, which must never match the blank-like type 0 of an unknown unit,
// so the desired side has to be a real product too.
bool isDesiredProduct(const DeviceInfo &unit, const ProductInfo &desired, bool desiredValid);
