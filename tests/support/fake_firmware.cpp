// SPDX-License-Identifier: BSD-2-Clause
#include "fake_firmware.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lib/image.h"

// The image symbols that the linker script defines in the real images. The
// tests reach them to hand-make dynamic sections; by default the section
// holds only its terminator.
// The image is 4096 bytes, bw_text_end right behind them.
asm(".pushsection .data\n"
    ".balign 16\n"
    ".globl bw_image_base\n"
    "bw_image_base:\n"
    ".zero 4096\n"
    ".globl bw_text_end\n"
    "bw_text_end:\n"
    ".popsection");
extern "C" {
// Static storage starts zeroed and a zero tag is DT_NULL, so entry 0 ends the section until a test
// fills it. A hand-made section has room for 15 entries and its terminator.
elf64_dyn bw_image_dynamic[16];
}

namespace fakefw {

// The address of a Handle is the EFI_HANDLE that the application sees. An interface may be null:
// such an entry makes the handle findable by GUID, but open_protocol() does not hand it out.
struct Firmware::Handle {
	std::vector<std::pair<EFI_GUID, VOID *>> protocols;
};

struct Firmware::FileSystem {
	EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol; // first, so This leads back here
	// Not owned; points at boot_volume or at an element of system_partitions.
	Volume *volume;
};

// One opened handle, not the file's contents. Two opens of the same name have their own mode and
// position but share the bytes kept in the volume.
struct Firmware::File {
	EFI_FILE_PROTOCOL protocol; // first, so This leads back here
	Volume *volume;
	bool directory;
	// Key into volume->files; empty for a volume's root directory.
	std::u16string name;
	UINT64 mode;
	UINT64 position = 0;
	// Cleared by Close and Delete while the object itself stays in files_, so a later use of the
	// handle can be reported instead of touching freed memory.
	bool open = true;
};

namespace {

// The functions in the UEFI tables get no pointer to the fake, so the trampolines find it here.
// This limits a process to one live Firmware at a time.
Firmware *g_firmware = nullptr;

Firmware &fw()
{
	if (g_firmware == nullptr)
		std::abort();
	return *g_firmware;
}

bool same_guid(const EFI_GUID *a, const EFI_GUID &b)
{
	return std::memcmp(a, &b, sizeof(EFI_GUID)) == 0;
}

// Bitwise CRC-32 with the reflected polynomial: the register starts as all ones and is inverted at
// the end. The nine ASCII bytes "123456789" give 0xCBF43926, and empty input gives 0.
UINT32 crc32_ieee(const UINT8 *data, UINTN size)
{
	UINT32 crc = 0xFFFFFFFFu;
	for (UINTN i = 0; i < size; ++i) {
		crc ^= data[i];
		// 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
		// is mixed in only for a set bit, without a branch.
		for (int bit = 0; bit < 8; ++bit)
			crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
	}
	return ~crc;
}

// Two lower-case digits of the low byte; higher bits are dropped, so 0x0C and 0x10C both give
// "0c".
std::string hex2(UINTN v)
{
	static const char digits[] = "0123456789abcdef";
	std::string s = "00";
	s[0] = digits[(v >> 4) & 0xF];
	s[1] = digits[v & 0xF];
	return s;
}

// Trampolines from the firmware tables into the current fake.
EFI_STATUS EFIAPI t_output(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *s)
{
	return fw().output(s);
}
EFI_STATUS EFIAPI t_set_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN a)
{
	return fw().set_attribute(a);
}
EFI_STATUS EFIAPI t_clear(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *)
{
	return fw().clear_screen();
}
EFI_STATUS EFIAPI t_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN)
{
	return fw().reset_input();
}
EFI_STATUS EFIAPI t_read_key(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *k)
{
	return fw().read_key(k);
}
EFI_STATUS EFIAPI t_wait(UINTN n, EFI_EVENT *e, UINTN *i)
{
	return fw().wait_for_event(n, e, i);
}
EFI_STATUS EFIAPI t_open_protocol(EFI_HANDLE h, const EFI_GUID *g, VOID **i, EFI_HANDLE agent,
				  EFI_HANDLE controller, UINT32 attrs)
{
	// Misuse is only recorded; the call still goes on and gets its normal answer.
	if (agent != nullptr || controller != nullptr)
		fw().error("OpenProtocol with an agent");
	return fw().open_protocol(h, g, i, attrs, Svc::OpenProtocol);
}
EFI_STATUS EFIAPI t_handle_protocol(EFI_HANDLE h, const EFI_GUID *g, VOID **i)
{
	// Shares the lookup with OpenProtocol but passes its own Svc, so the two are counted and made
	// to fail independently.
	return fw().open_protocol(h, g, i, EFI_OPEN_PROTOCOL_GET_PROTOCOL, Svc::HandleProtocol);
}
EFI_STATUS EFIAPI t_locate_protocol(const EFI_GUID *g, VOID *registration, VOID **i)
{
	if (registration != nullptr)
		fw().error("LocateProtocol with a registration");
	return fw().locate_protocol(g, i);
}
EFI_STATUS EFIAPI t_locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE t, const EFI_GUID *g, VOID *key,
					 UINTN *n, EFI_HANDLE **b)
{
	if (key != nullptr)
		fw().error("LocateHandleBuffer with a search key");
	return fw().locate_handle_buffer(t, g, n, b);
}
EFI_STATUS EFIAPI t_locate_device_path(const EFI_GUID *g, const EFI_DEVICE_PATH_PROTOCOL **p,
				       EFI_HANDLE *d)
{
	return fw().locate_device_path(g, p, d);
}
EFI_STATUS EFIAPI t_allocate_pages(EFI_ALLOCATE_TYPE t, EFI_MEMORY_TYPE m, UINTN n,
				   EFI_PHYSICAL_ADDRESS *a)
{
	return fw().allocate_pages(t, m, n, a);
}
EFI_STATUS EFIAPI t_free_pages(EFI_PHYSICAL_ADDRESS a, UINTN n)
{
	return fw().free_pages(a, n);
}
EFI_STATUS EFIAPI t_allocate_pool(EFI_MEMORY_TYPE m, UINTN n, VOID **b)
{
	return fw().allocate_pool(m, n, b);
}
EFI_STATUS EFIAPI t_free_pool(VOID *b)
{
	return fw().free_pool(b);
}
EFI_STATUS EFIAPI t_crc32(const VOID *d, UINTN n, UINT32 *c)
{
	return fw().crc32(d, n, c);
}

EFI_STATUS EFIAPI t_open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs, EFI_FILE_PROTOCOL **root)
{
	// The cast holds only while protocol is the first member of FileSystem.
	return fw().open_volume(reinterpret_cast<Firmware::FileSystem *>(fs), root);
}
Firmware::File *as_file(EFI_FILE_PROTOCOL *f)
{
	return reinterpret_cast<Firmware::File *>(f);
}
EFI_STATUS EFIAPI t_file_open(EFI_FILE_PROTOCOL *d, EFI_FILE_PROTOCOL **o, const CHAR16 *n,
			      UINT64 m, UINT64 a)
{
	return fw().file_open(as_file(d), o, n, m, a);
}
EFI_STATUS EFIAPI t_file_close(EFI_FILE_PROTOCOL *f)
{
	return fw().file_close(as_file(f));
}
EFI_STATUS EFIAPI t_file_delete(EFI_FILE_PROTOCOL *f)
{
	return fw().file_delete(as_file(f));
}
EFI_STATUS EFIAPI t_file_read(EFI_FILE_PROTOCOL *f, UINTN *n, VOID *b)
{
	return fw().file_read(as_file(f), n, b);
}
EFI_STATUS EFIAPI t_file_write(EFI_FILE_PROTOCOL *f, UINTN *n, const VOID *b)
{
	return fw().file_write(as_file(f), n, b);
}
EFI_STATUS EFIAPI t_file_set_position(EFI_FILE_PROTOCOL *f, UINT64 p)
{
	return fw().file_set_position(as_file(f), p);
}
EFI_STATUS EFIAPI t_file_get_info(EFI_FILE_PROTOCOL *f, const EFI_GUID *g, UINTN *n, VOID *b)
{
	return fw().file_get_info(as_file(f), g, n, b);
}
EFI_STATUS EFIAPI t_load_file(EFI_LOAD_FILE2_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *p,
			      BOOLEAN policy, UINTN *n, VOID *b)
{
	return fw().load_file(p, policy, n, b);
}
EFI_STATUS EFIAPI t_fixup(EFI_DT_FIXUP_PROTOCOL *, VOID *fdt, UINTN *n, UINT32 flags)
{
	return fw().fixup(fdt, n, flags);
}

} // namespace

// The names must stand in the order of the enum. The assertion notices a missing or surplus name,
// but not two that are swapped. Svc::Count itself has no name and must not be passed.
const char *svc_name(Svc svc)
{
	static const char *const names[] = {"WaitForEvent",
					    "ReadKeyStroke",
					    "OpenProtocol",
					    "HandleProtocol",
					    "LocateProtocol",
					    "LocateHandleBuffer",
					    "LocateDevicePath",
					    "AllocatePages",
					    "FreePages",
					    "AllocatePool",
					    "FreePool",
					    "CalculateCrc32",
					    "OpenVolume",
					    "Open",
					    "Close",
					    "Delete",
					    "Read",
					    "Write",
					    "SetPosition",
					    "GetInfo",
					    "LoadFile",
					    "Fixup"};
	static_assert(sizeof(names) / sizeof(names[0]) == static_cast<int>(Svc::Count));
	return names[static_cast<int>(svc)];
}

std::string narrow(std::u16string_view text)
{
	std::string out;
	for (char16_t c : text)
		out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
	return out;
}

// Converts char by char without decoding UTF-8, so it suits ASCII text only.
std::u16string widen(std::string_view text)
{
	return std::u16string(text.begin(), text.end());
}

// Registers this object as the current fake and wires the tables to the trampolines. Boot services
// not assigned here stay null from the member initialisers, so an application that starts using
// another one needs it added here.
Firmware::Firmware()
{
	if (g_firmware != nullptr)
		std::abort();
	g_firmware = this;

	con_out_.OutputString = t_output;
	con_out_.SetAttribute = t_set_attribute;
	con_out_.ClearScreen = t_clear;
	con_in_.Reset = t_reset;
	con_in_.ReadKeyStroke = t_read_key;
	// The event is only an address that wait_for_event() compares; nothing reads the int behind
	// it.
	con_in_.WaitForKey = &key_event_;

	boot_.AllocatePages = t_allocate_pages;
	boot_.FreePages = t_free_pages;
	boot_.AllocatePool = t_allocate_pool;
	boot_.FreePool = t_free_pool;
	boot_.WaitForEvent = t_wait;
	boot_.HandleProtocol = t_handle_protocol;
	boot_.LocateDevicePath = t_locate_device_path;
	boot_.OpenProtocol = t_open_protocol;
	boot_.LocateHandleBuffer = t_locate_handle_buffer;
	boot_.LocateProtocol = t_locate_protocol;
	boot_.CalculateCrc32 = t_crc32;

	load_file2_.LoadFile = t_load_file;
	fixup_protocol_.Fixup = t_fixup;

	// The tables point into this very object, which is one reason why it must not be copied.
	system_.ConIn = &con_in_;
	system_.ConOut = &con_out_;
	system_.BootServices = &boot_;
}

// Also releases whatever the application leaked, so check held_pages() and held_pool() before the
// fake goes away. A block is in just one of the three lists at a time, hence no double free.
Firmware::~Firmware()
{
	for (auto &block : pages_)
		std::free(block.memory);
	for (VOID *p : pool_)
		std::free(p);
	for (VOID *p : abandoned_)
		std::free(p);
	// Lets the next test construct its own Firmware.
	g_firmware = nullptr;
}

// Rebuilds the handles from the current settings, so changes to volumes, initrd or load options
// must come first. Handles from an earlier call become invalid. Keys, open files, memory, call
// counts and faults are kept, and a second run() continues with them.
void Firmware::prepare()
{
	handles_.clear();
	file_systems_.clear();

	loaded_image_ = {};
	loaded_image_.SystemTable = &system_;
	loaded_image_.LoadOptionsSize = static_cast<UINT32>(load_options_.size());
	// Points into load_options_ without a copy; options set later reach the application only after
	// another prepare().
	loaded_image_.LoadOptions = load_options_.empty() ? nullptr : load_options_.data();

	// The references and pointers taken below stay valid because appending to a deque does not
	// move its elements; a vector would break them. The device handle exists even without a file
	// system, so opening the protocol on it gives EFI_UNSUPPORTED, not an unknown-handle error.
	Handle &device = handles_.emplace_back();
	if (boot_has_file_system) {
		FileSystem &fs = file_systems_.emplace_back(FileSystem{{}, &boot_volume});
		fs.protocol.OpenVolume = t_open_volume;
		device.protocols.push_back({EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs.protocol});
	}
	loaded_image_.DeviceHandle = &device;

	image_ = &handles_.emplace_back();
	if (has_loaded_image) {
		image_->protocols.push_back({EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_});
	}

	for (Volume &volume : system_partitions) {
		Handle &h = handles_.emplace_back();
		FileSystem &fs = file_systems_.emplace_back(FileSystem{{}, &volume});
		fs.protocol.OpenVolume = t_open_volume;
		h.protocols.push_back({EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs.protocol});
		// The null interface is a mere marker: LocateHandleBuffer finds the partition by this
		// GUID, while the files are reached through the entry above.
		h.protocols.push_back({EFI_SYSTEM_PARTITION_GUID, nullptr});
	}

	initrd_handle_ = nullptr;
	// Tests whether an initrd was set, not its size: an empty one still gets a handle.
	if (initrd) {
		initrd_handle_ = &handles_.emplace_back();
		initrd_handle_->protocols.push_back({EFI_LOAD_FILE2_PROTOCOL_GUID, &load_file2_});
	}

	system_.NumberOfTableEntries = config_.size();
	system_.ConfigurationTable = config_.empty() ? nullptr : config_.data();
}

// Null until prepare() has run.
EFI_HANDLE Firmware::image_handle()
{
	return image_;
}

EFI_STATUS Firmware::run()
{
	prepare();
	return app_entry(image_, &system_);
}

// Every UTF-16 unit becomes one key press with scan code 0.
void Firmware::type(std::u16string_view text)
{
	for (char16_t c : text)
		key(0, c);
}

void Firmware::line(std::u16string_view text)
{
	type(text);
	enter();
}

void Firmware::key(UINT16 scan, CHAR16 unicode)
{
	keys_.push_back({scan, unicode});
}

// Stores the text as little-endian UTF-16: "ab" becomes 61 00 62 00, and the terminator adds 00
// 00, for 6 bytes instead of 4.
void Firmware::set_load_options(std::u16string_view text, bool terminator)
{
	Bytes bytes;
	for (char16_t c : text) {
		bytes.push_back(static_cast<UINT8>(c & 0xFF));
		bytes.push_back(static_cast<UINT8>(c >> 8));
	}
	if (terminator)
		bytes.insert(bytes.end(), {0, 0});
	load_options_ = bytes;
}

std::string Firmware::text() const
{
	std::string out;
	for (const Segment &s : segments_)
		out += narrow(s.text);
	return out;
}

// Pieces printed at different times are joined without a separator, so a match may span text that
// was not adjacent on the console.
std::string Firmware::text_in(UINT8 attribute) const
{
	std::string out;
	for (const Segment &s : segments_) {
		if (s.attribute == attribute)
			out += narrow(s.text);
	}
	return out;
}

// The needle must lie within one segment. It may span several prints in the same attribute, as
// output() merges those, but not a change of attribute.
int Firmware::attribute_of(std::string_view needle) const
{
	for (const Segment &s : segments_) {
		if (narrow(s.text).find(needle) != std::string::npos)
			return s.attribute;
	}
	return -1;
}

// Does not look for an existing entry with the same GUID; a duplicate is appended and
// installed_fdt() keeps returning the first.
void Firmware::add_config_table(const EFI_GUID &guid, VOID *table)
{
	config_.push_back({guid, table});
	system_.NumberOfTableEntries = config_.size();
	// Growing the vector may move its storage, so the pointer is refreshed each time. Otherwise an
	// application that is already running would read freed memory.
	system_.ConfigurationTable = config_.data();
}

VOID *Firmware::installed_fdt() const
{
	for (const auto &entry : config_) {
		if (same_guid(&entry.VendorGuid, EFI_DTB_TABLE_GUID))
			return entry.VendorTable;
	}
	return nullptr;
}

// nth counts from 1 over the life of the fake, not per run: fail(Svc::Read, 2) hits the second
// Read only. Setting the same pair again replaces the status.
void Firmware::fail(Svc svc, unsigned nth, EFI_STATUS status)
{
	faults_[{static_cast<int>(svc), nth}] = status;
}

// Every service that can be made to fail calls this once per request: it counts the call, adds it
// to the trace and looks for a planned fault. *status is written only when the result is true.
// Requests turned away before this point are neither counted nor traced.
bool Firmware::inject(Svc svc, EFI_STATUS *status)
{
	unsigned nth = ++counts_[static_cast<int>(svc)];
	trace.push_back({svc, nth});
	auto it = faults_.find({static_cast<int>(svc), nth});
	if (it == faults_.end())
		return false;
	*status = it->second;
	return true;
}

// Files are never removed from files_, so the flag has to be counted, not the vector's size.
std::size_t Firmware::open_files() const
{
	return static_cast<std::size_t>(
		std::count_if(files_.begin(), files_.end(), [](const auto &f) { return f->open; }));
}

// Console.

EFI_STATUS Firmware::output(const CHAR16 *text)
{
	std::u16string s(text);
	console_log.push_back("print " + narrow(s));
	// Prints in an unchanged attribute extend the last segment; setting the same attribute again
	// does not split it either.
	if (!segments_.empty() && segments_.back().attribute == attribute_) {
		segments_.back().text += s;
	} else {
		segments_.push_back({attribute_, s});
	}
	return EFI_SUCCESS;
}

EFI_STATUS Firmware::set_attribute(UINTN attribute)
{
	++set_attribute_calls;
	console_log.push_back("attr " + hex2(attribute));
	// Keeps the low byte only, the width of Segment::attribute.
	attribute_ = static_cast<UINT8>(attribute);
	return EFI_SUCCESS;
}

EFI_STATUS Firmware::clear_screen()
{
	console_log.push_back("clear");
	return EFI_SUCCESS;
}

EFI_STATUS Firmware::reset_input()
{
	console_log.push_back("reset");
	return EFI_SUCCESS;
}

// Returns at once even with no key queued; read_key() deals with a script that has run out.
EFI_STATUS Firmware::wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index)
{
	if (count != 1 || events[0] != &key_event_)
		error("WaitForEvent not on WaitForKey alone");
	EFI_STATUS status;
	if (inject(Svc::WaitForEvent, &status))
		return status;
	*index = 0;
	return EFI_SUCCESS;
}

// An injected fault consumes no key, so the next successful read still gets it.
EFI_STATUS Firmware::read_key(EFI_INPUT_KEY *key)
{
	EFI_STATUS status;
	if (inject(Svc::ReadKeyStroke, &status))
		return status;
	// The first 100 reads beyond the script return Escape; the 101st aborts the test process.
	if (keys_.empty()) {
		// Ends a session whose script ran out instead of waiting for ever;
		// Escape leaves both the prompt and the overwrite question.
		if (++keys_exhausted_ > 100)
			std::abort();
		*key = {SCAN_ESC, 0};
		return EFI_SUCCESS;
	}
	*key = keys_.front();
	keys_.pop_front();
	return EFI_SUCCESS;
}

// Handles and protocols.

EFI_STATUS Firmware::open_protocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **iface,
				   UINT32 attrs, Svc svc)
{
	if (attrs != EFI_OPEN_PROTOCOL_GET_PROTOCOL)
		error("OpenProtocol without GET_PROTOCOL");
	EFI_STATUS status;
	if (inject(svc, &status))
		return status;
	// Compares addresses only, so a stale or made-up handle is reported without being
	// dereferenced.
	auto h = std::find_if(handles_.begin(), handles_.end(),
			      [&](const Handle &x) { return &x == handle; });
	if (h == handles_.end()) {
		error("protocol asked of an unknown handle");
		return EFI_INVALID_PARAMETER;
	}
	for (const auto &[g, i] : h->protocols) {
		// A null interface is a marker and counts as not openable, which leads to EFI_UNSUPPORTED
		// below.
		if (same_guid(guid, g) && i != nullptr) {
			*iface = i;
			return EFI_SUCCESS;
		}
	}
	return EFI_UNSUPPORTED;
}

// Knows the fix-up protocol alone and does not search the handles.
EFI_STATUS Firmware::locate_protocol(const EFI_GUID *guid, VOID **iface)
{
	EFI_STATUS status;
	if (inject(Svc::LocateProtocol, &status))
		return status;
	if (has_fixup && same_guid(guid, EFI_DT_FIXUP_PROTOCOL_GUID)) {
		*iface = &fixup_protocol_;
		return EFI_SUCCESS;
	}
	return EFI_NOT_FOUND;
}

EFI_STATUS Firmware::locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid,
					  UINTN *count, EFI_HANDLE **buffer)
{
	if (type != ByProtocol)
		error("LocateHandleBuffer not ByProtocol");
	EFI_STATUS status;
	if (inject(Svc::LocateHandleBuffer, &status))
		return status;
	std::vector<EFI_HANDLE> found;
	for (Handle &h : handles_) {
		for (const auto &entry : h.protocols) {
			if (same_guid(guid, entry.first)) {
				found.push_back(&h);
				// Lists a handle once even if it carries the GUID twice.
				break;
			}
		}
	}
	// Applies to whatever GUID was asked for: success with a count of 0 replaces the usual
	// EFI_NOT_FOUND.
	if (empty_partition_list)
		found.clear();
	if (found.empty() && !empty_partition_list)
		return EFI_NOT_FOUND;
	// The buffer is pool memory that the caller releases.
	VOID *memory = std::malloc(sizeof(EFI_HANDLE) * (found.size() + 1));
	// The spare element in the allocation keeps its size above zero when the list is empty, so the
	// caller still gets a buffer to free.
	if (!found.empty())
		std::memcpy(memory, found.data(), sizeof(EFI_HANDLE) * found.size());
	// Counts towards held_pool() until FreePool, though not as an AllocatePool call.
	pool_.push_back(memory);
	*buffer = static_cast<EFI_HANDLE *>(memory);
	*count = found.size();
	return EFI_SUCCESS;
}

// On success *path moves past the vendor node to whatever follows it, which load_file() expects to
// be the end node. On failure neither *path nor *device is changed.
EFI_STATUS Firmware::locate_device_path(const EFI_GUID *guid, const EFI_DEVICE_PATH_PROTOCOL **path,
					EFI_HANDLE *device)
{
	EFI_STATUS status;
	if (inject(Svc::LocateDevicePath, &status))
		return status;
	if (!same_guid(guid, EFI_LOAD_FILE2_PROTOCOL_GUID) || initrd_handle_ == nullptr) {
		return EFI_NOT_FOUND;
	}
	// Only the initrd media path leads to the Load File2 handle.
	const UINT8 *node = reinterpret_cast<const UINT8 *>(*path);
	// A node starts with type, subtype and a little-endian 16-bit length. The length must be 20,
	// that is 4 header bytes and a 16-byte GUID, so bytes 2 and 3 are 20 and 0.
	if (node[0] != MEDIA_DEVICE_PATH || node[1] != MEDIA_VENDOR_DP || node[2] != 20 ||
	    node[3] != 0 ||
	    !same_guid(reinterpret_cast<const EFI_GUID *>(node + 4), LINUX_INITRD_MEDIA_GUID)) {
		return EFI_NOT_FOUND;
	}
	*path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(node + 20);
	*device = initrd_handle_;
	return EFI_SUCCESS;
}

// Memory.

EFI_STATUS Firmware::allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
				    UINTN pages, EFI_PHYSICAL_ADDRESS *memory)
{
	if (type != AllocateAnyPages)
		error("AllocatePages not AllocateAnyPages");
	EFI_STATUS status;
	if (inject(Svc::AllocatePages, &status))
		return status;
	// Refuses more than 2^20 pages, which is 4 GiB of 4 KiB pages, before the size is computed.
	if (pages > (UINTN{1} << 20))
		return EFI_OUT_OF_RESOURCES;
	// The extra page gives even a request for 0 pages a real block, and it is not part of the
	// recorded page count. The size stays a multiple of the alignment, as aligned_alloc expects.
	UINT8 *block = static_cast<UINT8 *>(
		std::aligned_alloc(EFI_PAGE_SIZE, (pages + 1) * EFI_PAGE_SIZE));
	// A non-zero fill, so that code which takes fresh pages for zeroed memory shows up.
	std::memset(block, 0xA5, (pages + 1) * EFI_PAGE_SIZE);
	pages_.push_back({block, pages, memory_type});
	*memory = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(block);
	return EFI_SUCCESS;
}

EFI_STATUS Firmware::free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
	// Only the start address of a block matches; freeing part of an allocation is not possible.
	auto it = std::find_if(pages_.begin(), pages_.end(), [&](const PageBlock &b) {
		return reinterpret_cast<EFI_PHYSICAL_ADDRESS>(b.memory) == memory;
	});
	if (it == pages_.end()) {
		error("FreePages of pages not held");
		return EFI_NOT_FOUND;
	}
	// With a wrong page count the block stays held.
	if (it->pages != pages) {
		error("FreePages of " + std::to_string(pages) + " pages for a block of " +
		      std::to_string(it->pages));
		return EFI_NOT_FOUND;
	}
	EFI_STATUS status;
	bool failed = inject(Svc::FreePages, &status);
	// After an injected failure the memory leaves pages_ but is not freed until the destructor. A
	// second release is thus reported as not held, and the address cannot be handed out again
	// meanwhile.
	if (failed) {
		abandoned_.push_back(it->memory);
	} else {
		std::free(it->memory);
	}
	pages_.erase(it);
	return failed ? status : EFI_SUCCESS;
}

EFI_STATUS Firmware::allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer)
{
	if (type != EfiLoaderData)
		error("AllocatePool not EfiLoaderData");
	EFI_STATUS status;
	if (inject(Svc::AllocatePool, &status))
		return status;
	// One byte more than asked, so a request for 0 bytes still gets a pointer of its own.
	VOID *memory = std::malloc(size + 1);
	std::memset(memory, 0x5A, size + 1);
	pool_.push_back(memory);
	*buffer = memory;
	return EFI_SUCCESS;
}

EFI_STATUS Firmware::free_pool(VOID *buffer)
{
	auto it = std::find(pool_.begin(), pool_.end(), buffer);
	if (it == pool_.end()) {
		error("FreePool of memory not held");
		return EFI_INVALID_PARAMETER;
	}
	EFI_STATUS status;
	bool failed = inject(Svc::FreePool, &status);
	// As in free_pages(): refused memory is parked in abandoned_ and no longer counts as held.
	if (failed) {
		abandoned_.push_back(*it);
	} else {
		std::free(*it);
	}
	pool_.erase(it);
	return failed ? status : EFI_SUCCESS;
}

EFI_STATUS Firmware::crc32(const VOID *data, UINTN size, UINT32 *crc)
{
	EFI_STATUS status;
	if (inject(Svc::CalculateCrc32, &status))
		return status;
	*crc = crc32_ieee(static_cast<const UINT8 *>(data), size);
	return EFI_SUCCESS;
}

// Files.

Firmware::File *Firmware::new_file(Volume *volume, bool directory, std::u16string name, UINT64 mode)
{
	auto file = std::make_unique<File>();
	file->protocol.Revision = 0x00010000;
	file->protocol.Open = t_file_open;
	file->protocol.Close = t_file_close;
	file->protocol.Delete = t_file_delete;
	file->protocol.Read = t_file_read;
	file->protocol.Write = t_file_write;
	file->protocol.SetPosition = t_file_set_position;
	file->protocol.GetInfo = t_file_get_info;
	file->volume = volume;
	file->directory = directory;
	file->name = std::move(name);
	file->mode = mode;
	// The unique_ptr keeps each File at a fixed address when the vector grows; the application
	// holds pointers to the protocol inside it.
	files_.push_back(std::move(file));
	return files_.back().get();
}

// Reading the flag of a closed file is valid because files_ keeps every File as long as the fake
// lives.
bool Firmware::check_open(File *file, const char *what)
{
	if (file->open)
		return true;
	error(std::string(what) + " on a closed file");
	return false;
}

// Each call makes a new root handle, which counts in open_files() until it is closed.
EFI_STATUS Firmware::open_volume(FileSystem *fs, EFI_FILE_PROTOCOL **root)
{
	EFI_STATUS status;
	if (inject(Svc::OpenVolume, &status))
		return status;
	*root = &new_file(fs->volume, true, u"", EFI_FILE_MODE_READ)->protocol;
	return EFI_SUCCESS;
}

EFI_STATUS Firmware::file_open(File *dir, EFI_FILE_PROTOCOL **out, const CHAR16 *name, UINT64 mode,
			       UINT64 attributes)
{
	// A closed directory records two errors, one from check_open() and one here; an open file used
	// as a directory records only the latter.
	if (!check_open(dir, "Open") || !dir->directory) {
		error("Open below something that is no open directory");
		return EFI_INVALID_PARAMETER;
	}
	const UINT64 create = EFI_FILE_MODE_CREATE | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_READ;
	if (mode != EFI_FILE_MODE_READ && mode != create)
		error("Open with an unexpected mode");
	if (mode == create && attributes != EFI_FILE_ARCHIVE)
		error("create without the archive bit");
	if (mode == EFI_FILE_MODE_READ && attributes != 0)
		error("read open with attributes");
	EFI_STATUS status;
	if (inject(Svc::Open, &status))
		return status;
	std::u16string n(name);
	// The name is matched exactly, as one key: case matters and separators have no meaning.
	// Subdirectories are not modelled, so whatever opens here is a file.
	auto it = dir->volume->files.find(n);
	if (it == dir->volume->files.end()) {
		if (!(mode & EFI_FILE_MODE_CREATE))
			return EFI_NOT_FOUND;
		// Reached only for a missing file. Opening an existing one with the create mode keeps its
		// contents.
		dir->volume->files[n] = {};
	}
	*out = &new_file(dir->volume, false, n, mode)->protocol;
	return EFI_SUCCESS;
}

EFI_STATUS Firmware::file_close(File *file)
{
	if (!check_open(file, "Close"))
		return EFI_INVALID_PARAMETER;
	// Close always closes; an injected failure only changes the answer.
	file->open = false;
	EFI_STATUS status;
	if (inject(Svc::Close, &status))
		return status;
	return EFI_SUCCESS;
}

EFI_STATUS Firmware::file_delete(File *file)
{
	if (!check_open(file, "Delete"))
		return EFI_INVALID_PARAMETER;
	// The handle is closed whatever the outcome, so the caller must not close it again after a
	// failure.
	file->open = false;
	EFI_STATUS status;
	if (inject(Svc::Delete, &status))
		return status;
	// A handle opened for reading only gets a warning, and the file stays in the volume.
	if (!(file->mode & EFI_FILE_MODE_WRITE))
		return EFI_WARN_DELETE_FAILURE;
	file->volume->files.erase(file->name);
	return EFI_SUCCESS;
}

EFI_STATUS Firmware::file_read(File *file, UINTN *size, VOID *buffer)
{
	if (!check_open(file, "Read") || file->directory)
		return EFI_INVALID_PARAMETER;
	EFI_STATUS status;
	if (inject(Svc::Read, &status))
		return status;
	const Bytes &data = file->volume->files[file->name];
	// SetPosition may have moved beyond the end, where the plain subtraction would wrap round to a
	// huge count.
	UINTN left = file->position < data.size() ? data.size() - file->position : 0;
	// With 10 bytes of data, position 8 and a request for 4, this reads 2 and reports 2. The next
	// read reports 0 with success, which is how the end of the file shows.
	UINTN n = std::min(*size, left);
	if (n > 0)
		std::memcpy(buffer, data.data() + file->position, n);
	file->position += n;
	*size = n;
	return EFI_SUCCESS;
}

EFI_STATUS Firmware::file_write(File *file, UINTN *size, const VOID *buffer)
{
	if (!check_open(file, "Write") || file->directory)
		return EFI_INVALID_PARAMETER;
	if (!(file->mode & EFI_FILE_MODE_WRITE))
		return EFI_ACCESS_DENIED;
	EFI_STATUS status;
	if (inject(Svc::Write, &status))
		return status;
	// With short_write at 3, a write of 10 bytes stores 3 and reports 3 with success. The limit
	// applies to every write while it is set.
	UINTN n = short_write ? std::min(*short_write, *size) : *size;
	Bytes &data = file->volume->files[file->name];
	// The file grows but never shrinks: writing 4 bytes at the start of a 10-byte file leaves the
	// last 6 in place. A gap left by seeking past the end is filled with zeros.
	if (data.size() < file->position + n)
		data.resize(file->position + n);
	if (n > 0)
		std::memcpy(data.data() + file->position, buffer, n);
	file->position += n;
	*size = n;
	return EFI_SUCCESS;
}

EFI_STATUS Firmware::file_set_position(File *file, UINT64 position)
{
	if (!check_open(file, "SetPosition"))
		return EFI_INVALID_PARAMETER;
	EFI_STATUS status;
	if (inject(Svc::SetPosition, &status))
		return status;
	// Not checked against the file size; a read past the end gives 0 bytes and a write there
	// extends the file.
	file->position = position;
	return EFI_SUCCESS;
}

EFI_STATUS Firmware::file_get_info(File *file, const EFI_GUID *guid, UINTN *size, VOID *buffer)
{
	if (!check_open(file, "GetInfo"))
		return EFI_INVALID_PARAMETER;
	if (!same_guid(guid, EFI_FILE_INFO_GUID))
		return EFI_UNSUPPORTED;
	EFI_STATUS status;
	if (inject(Svc::GetInfo, &status))
		return status;
	// The name counts with its terminator: "a.dtb" takes 6 units, so 12 bytes beyond the offset of
	// FileName.
	UINTN needed = offsetof(EFI_FILE_INFO, FileName) + (file->name.size() + 1) * sizeof(CHAR16);
	// Serves the usual two-step call: ask with no buffer or a small one, learn the size, then call
	// again.
	if (buffer == nullptr || *size < needed) {
		*size = needed;
		return EFI_BUFFER_TOO_SMALL;
	}
	EFI_FILE_INFO *info = static_cast<EFI_FILE_INFO *>(buffer);
	std::memset(info, 0, needed);
	info->Size = needed;
	info->FileSize = file->volume->files[file->name].size();
	// Rounds up to whole 512-byte blocks: 1 gives 512, 512 stays 512, 513 gives 1024.
	info->PhysicalSize = (info->FileSize + 511) / 512 * 512;
	info->Attribute = EFI_FILE_ARCHIVE;
	std::memcpy(info->FileName, file->name.c_str(), (file->name.size() + 1) * sizeof(CHAR16));
	*size = needed;
	return EFI_SUCCESS;
}

// Load File2 and the fix-up protocol.

EFI_STATUS Firmware::load_file(const EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN boot_policy,
			       UINTN *size, VOID *buffer)
{
	// Wrong arguments are recorded, but the load goes on.
	if (path == nullptr || path->Type != END_DEVICE_PATH_TYPE ||
	    path->SubType != END_ENTIRE_DEVICE_PATH_SUBTYPE) {
		error("LoadFile not given the rest of the initrd media path");
	}
	if (boot_policy)
		error("LoadFile with boot policy");
	EFI_STATUS status;
	if (inject(Svc::LoadFile, &status))
		return status;
	// initrd must still be set here. prepare() creates the Load File2 handle only if it is, so a
	// test must not reset it while the application runs.
	const Bytes &data = *initrd;
	// The size query. *size is filled in only for the two answers that carry a size; with another
	// configured status it keeps the caller's value.
	if (buffer == nullptr) {
		if (initrd_size_answer == EFI_BUFFER_TOO_SMALL ||
		    initrd_size_answer == EFI_SUCCESS) {
			*size = data.size();
		}
		return initrd_size_answer;
	}
	if (*size < data.size()) {
		*size = data.size();
		return EFI_BUFFER_TOO_SMALL;
	}
	// Copies the whole initrd whatever size is then claimed: with 100 bytes of data and
	// initrd_reported_size at 90, all 100 arrive but *size says 90.
	std::memcpy(buffer, data.data(), data.size());
	*size = initrd_reported_size.value_or(data.size());
	return EFI_SUCCESS;
}

EFI_STATUS Firmware::fixup(VOID *fdt, UINTN *size, UINT32 flags)
{
	// Recorded ahead of fault injection, so calls that are made to fail appear in both lists too.
	fixup_sizes.push_back(*size);
	fixup_flags.push_back(flags);
	// The tree must begin exactly at the start of a held page block, and *size must fit in it:
	// 5000 bytes in a one-page block of 4096 is recorded as an error.
	auto block = std::find_if(pages_.begin(), pages_.end(),
				  [&](const PageBlock &b) { return b.memory == fdt; });
	if (block == pages_.end()) {
		error("fix-up given memory that is not a page allocation");
	} else if (*size > block->pages * EFI_PAGE_SIZE) {
		error("fix-up told of more bytes than the pages hold");
	}
	EFI_STATUS status;
	if (inject(Svc::Fixup, &status))
		return status;
	FixupAnswer answer{FixupAnswer::Install};
	// Uses up one scripted answer per call; a call with an injected fault returned earlier and
	// leaves the queue alone.
	if (!fixup_answers.empty()) {
		answer = fixup_answers.front();
		fixup_answers.pop_front();
	}
	switch (answer.kind) {
	case FixupAnswer::NeedMore:
		*size = answer.needed;
		return EFI_BUFFER_TOO_SMALL;
	case FixupAnswer::Fail:
		return EFI_INVALID_PARAMETER;
	case FixupAnswer::Install:
		break;
	}
	// Replaces an existing device-tree entry in place, so the table does not grow. The tree itself
	// is not modified and only its pointer is stored, so the application has to keep those pages
	// allocated.
	for (auto &entry : config_) {
		if (same_guid(&entry.VendorGuid, EFI_DTB_TABLE_GUID)) {
			entry.VendorTable = fdt;
			return EFI_SUCCESS;
		}
	}
	add_config_table(EFI_DTB_TABLE_GUID, fdt);
	return EFI_SUCCESS;
}

} // namespace fakefw
