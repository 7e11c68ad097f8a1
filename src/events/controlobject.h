// The Control Object's dispatch interface and its callbacks' identifiers.
#pragma once
#include "platform/dispdriver.h"

struct CControlObjectDriver : plat::DispDriver {
    DISPID m_dispidSOData = DISPID_UNKNOWN;
    DISPID m_dispidSODirectIO = DISPID_UNKNOWN;
    DISPID m_dispidSOError = DISPID_UNKNOWN;
    DISPID m_dispidSOStatusUpdate = DISPID_UNKNOWN;
};
