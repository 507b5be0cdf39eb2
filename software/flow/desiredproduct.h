#pragma once

#include <QtGlobal>

struct DeviceInfo;

// True for a type byte that names a real product of the product table; 0 (invalid),
// 255 (undefined) and 254 (unknown) are table rows but no product.
bool isProductType(quint8 type);

// Whether a unit counts as the product the embedded firmware is built for. An
// unreadable embedded image yields type 0, which must never match the blank-like
// type 0 of an unknown unit, so the desired side has to be a real product too.
bool isDesiredProduct(const DeviceInfo &unit, quint8 desiredType, bool desiredValid);
