// The device session's requests.
#include "devicesession.h"

namespace {
const char kOpenFirst[] = "OrvoOposScaleSO";
const char kOpenSecond[] = "PosScale";
}  // namespace

bool CDeviceSession::BuildAttributes(const char* key, PosValue queueHandle, PosValue windowHandle, PosValue oposType) {
    m_pOpenAttributes.reset(openattr::BuildInitializeForm(key, &m_lOpenAttributeCount, queueHandle, windowHandle,
                                                          &m_lSlotNumber, &m_lPortNumber, &m_lDeviceNumber, oposType));
    return static_cast<bool>(m_pOpenAttributes);
}

bool CDeviceSession::Initialize(long* posErrno) {
    auto lock = m_posAccess.Lock();
    if (m_posAccess.PosInitialize(m_pOpenAttributes.get(), m_lOpenAttributeCount) >= 0) return true;
    *posErrno = m_posAccess.PosErrno();
    return false;
}

CDeviceSession::OpenOutcome CDeviceSession::OpenDevice(long weightMode, long* posErrno) {
    plat::unique_malloc<PosAttribute> openList(openattr::BuildOpenForm(m_pOpenAttributes.get(), weightMode));
    if (!openList) return OpenOutcome::NoMemory;
    auto lock = m_posAccess.Lock();
    const long handle = m_posAccess.PosOpen(kOpenFirst, kOpenSecond, openList.get(), openattr::kOpenCount);
    if (handle < 0) {
        *posErrno = m_posAccess.PosErrno();
        return OpenOutcome::Refused;
    }
    m_lDeviceHandle = handle;
    return OpenOutcome::Opened;
}

void CDeviceSession::CloseDevice() {
    if (m_lDeviceHandle > 0) m_posAccess.PosClose(m_lDeviceHandle);
    m_lDeviceHandle = 0;
}

void CDeviceSession::Close(IDispatch* queue) {
    CloseDevice();
    if (Connected()) Terminate(queue);
    Disconnect();
    // The control may read the initialisation list until it is terminated.
    FreeAttributes();
}

long CDeviceSession::IOCtl(long request, long* posErrno) {
    long scratch = 0;  // every request carries a scratch word
    auto lock = m_posAccess.Lock();
    const long posRc = m_posAccess.PosIOCtl(m_lDeviceHandle, request, &scratch, 0);
    if (posRc != 0) *posErrno = m_posAccess.PosErrno();
    return posRc;
}

long CDeviceSession::Read(ScaleData* record) {
    auto lock = m_posAccess.Lock();
    return m_posAccess.PosRead(m_lDeviceHandle, record, sizeof(ScaleData));
}

long CDeviceSession::ReadPriced(ScalePricedRead* read, long* posErrno) {
    auto lock = m_posAccess.Lock();
    const long bytes = m_posAccess.PosRead(m_lDeviceHandle, read, sizeof(ScalePricedRead));
    *posErrno = bytes > 0 ? 0 : m_posAccess.PosErrno();
    return bytes;
}

bool CDeviceSession::PriceCaps(ScalePriceCaps* caps) {
    *caps = ScalePriceCaps();
    // A device opened with handle 0 is no device: it is sent no request.
    if (m_lDeviceHandle <= 0) return false;
    caps->size = sizeof(ScalePriceCaps);
    auto lock = m_posAccess.Lock();
    const long rc = m_posAccess.PosIOCtl(m_lDeviceHandle, POS_IOCTL_PRICE_CAPS, caps, sizeof(ScalePriceCaps));
    if (rc != 0) {
        // 905 from a control that does not know the request: no price. The
        // number is asked all the same, as after every failed request, so
        // that the control's call log shows why.
        m_posAccess.PosErrno();
        *caps = ScalePriceCaps();
        return false;
    }
    return caps->size == sizeof(ScalePriceCaps) && (caps->flags & SCALE_PRICE_CALCULATING) != 0;
}

long CDeviceSession::LastError() {
    auto lock = m_posAccess.Lock();
    return m_posAccess.PosErrno();
}

bool CDeviceSession::MakeOwedRelease() {
    if (!m_bDeviceReleaseOwed) return false;
    m_bDeviceReleaseOwed = false;
    long posErrno = 0;
    IOCtl(POS_IOCTL_RELEASE, &posErrno);
    return true;
}

bool CDeviceSession::NoteDeviceOnline(long slot, long port, long device, long subtype) noexcept {
    if (slot != m_lSlotNumber || port != m_lPortNumber || device != m_lDeviceNumber || subtype == m_lDeviceSubtype)
        return false;
    m_lDeviceSubtype = subtype;
    return true;
}
