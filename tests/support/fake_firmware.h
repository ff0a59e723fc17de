/* SPDX-License-Identifier: BSD-2-Clause */
// A fake UEFI firmware for running dtshell and rdshell on the host: scripted
// keys, captured console output with its attribute, in-memory volumes, a
// Load File2 initrd, the configuration table, a scriptable device-tree
// fix-up protocol, accounting of pages, pool and open files, and fault
// injection ("the k-th call of service X fails").
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "efi.h"

namespace fakefw {

enum class Svc {
	WaitForEvent,
	ReadKeyStroke,
	OpenProtocol,
	HandleProtocol,
	LocateProtocol,
	LocateHandleBuffer,
	LocateDevicePath,
	AllocatePages,
	FreePages,
	AllocatePool,
	FreePool,
	CalculateCrc32,
	OpenVolume,
	Open,
	Close,
	Delete,
	Read,
	Write,
	SetPosition,
	GetInfo,
	LoadFile,
	Fixup,
	Count
};
const char *svc_name(Svc svc);

// One firmware call: the service and which call of it this was (from 1).
struct Call {
	Svc svc;
	unsigned nth;
	bool operator==(const Call &) const = default;
};

using Bytes = std::vector<UINT8>;

struct Volume {
	std::map<std::u16string, Bytes> files;
};

// The fix-up protocol's answer to one call.
struct FixupAnswer {
	enum Kind { Install, NeedMore, Fail } kind;
	UINTN needed = 0;
};

struct Segment {
	UINT8 attribute;
	std::u16string text;
};

class Firmware {
public:
	Firmware();
	~Firmware();
	Firmware(const Firmware &) = delete;
	Firmware &operator=(const Firmware &) = delete;

	// Starts the application at app_entry with the current set-up.
	EFI_STATUS run();
	// The tables as the application sees them; valid after prepare() or run().
	void prepare();
	EFI_HANDLE image_handle();
	EFI_SYSTEM_TABLE *system_table()
	{
		return &system_;
	}

	// Keys.
	void type(std::u16string_view text);
	void line(std::u16string_view text); // text, then Enter
	void key(UINT16 scan, CHAR16 unicode);
	void enter()
	{
		key(0, u'\r');
	}
	void backspace()
	{
		key(0, u'\b');
	}
	void escape()
	{
		key(SCAN_ESC, 0);
	}
	bool keys_exhausted() const
	{
		return keys_exhausted_ > 0;
	}
	std::size_t keys_left() const
	{
		return keys_.size();
	}

	// Console output.
	std::string text() const;
	std::string text_in(UINT8 attribute) const;
	// Attribute in force where the needle was printed first; -1 if never.
	int attribute_of(std::string_view needle) const;
	const std::vector<Segment> &segments() const
	{
		return segments_;
	}
	// Every console call in order: "attr 0c", "clear", "reset", "print <text>".
	std::vector<std::string> console_log;
	unsigned set_attribute_calls = 0;

	// The application's image: Loaded Image present, its load options.
	bool has_loaded_image = true;
	void set_load_options(const Bytes &bytes)
	{
		load_options_ = bytes;
	}
	void set_load_options(std::u16string_view text, bool terminator);

	// Volumes: the image's own device, with or without a file system, and EFI
	// system partitions.
	Volume boot_volume;
	bool boot_has_file_system = true;
	std::deque<Volume> system_partitions;
	// LocateHandleBuffer answers success with an empty list.
	bool empty_partition_list = false;
	// A Write that reports success after writing only this many bytes.
	std::optional<UINTN> short_write;

	// Load File2 on the initrd media path.
	std::optional<Bytes> initrd;
	EFI_STATUS initrd_size_answer = EFI_BUFFER_TOO_SMALL;
	std::optional<UINTN> initrd_reported_size; // size claimed by the data call

	// Device-tree fix-up protocol; answers Install once they run out.
	bool has_fixup = false;
	std::deque<FixupAnswer> fixup_answers;
	std::vector<UINTN> fixup_sizes;
	std::vector<UINT32> fixup_flags;

	// Configuration table.
	void add_config_table(const EFI_GUID &guid, VOID *table);
	VOID *installed_fdt() const;

	// Fault injection and the call trace.
	void fail(Svc svc, unsigned nth, EFI_STATUS status = EFI_DEVICE_ERROR);
	std::vector<Call> trace;
	unsigned calls(Svc svc) const
	{
		return counts_[static_cast<int>(svc)];
	}

	// Accounting. Memory whose release the firmware refused is no longer the
	// application's: it is neither held nor may it be released again.
	struct PageBlock {
		UINT8 *memory;
		UINTN pages;
		EFI_MEMORY_TYPE type;
	};
	const std::vector<PageBlock> &held_pages() const
	{
		return pages_;
	}
	std::size_t held_pool() const
	{
		return pool_.size();
	}
	std::size_t open_files() const;
	// Misuse seen by the firmware: unknown or double releases, wrong counts,
	// bad arguments. Empty in a correct run.
	std::vector<std::string> errors;

	// Implementation of the services; public for the C-style trampolines.
	struct Handle;
	struct File;
	struct FileSystem;
	bool inject(Svc svc, EFI_STATUS *status);
	void error(std::string message)
	{
		errors.push_back(std::move(message));
	}

	EFI_STATUS output(const CHAR16 *text);
	EFI_STATUS set_attribute(UINTN attribute);
	EFI_STATUS clear_screen();
	EFI_STATUS reset_input();
	EFI_STATUS wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index);
	EFI_STATUS read_key(EFI_INPUT_KEY *key);
	EFI_STATUS open_protocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **iface,
				 UINT32 attrs, Svc svc);
	EFI_STATUS locate_protocol(const EFI_GUID *guid, VOID **iface);
	EFI_STATUS locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid,
					UINTN *count, EFI_HANDLE **buffer);
	EFI_STATUS locate_device_path(const EFI_GUID *guid, const EFI_DEVICE_PATH_PROTOCOL **path,
				      EFI_HANDLE *device);
	EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
				  EFI_PHYSICAL_ADDRESS *memory);
	EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
	EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
	EFI_STATUS free_pool(VOID *buffer);
	EFI_STATUS crc32(const VOID *data, UINTN size, UINT32 *crc);
	EFI_STATUS open_volume(FileSystem *fs, EFI_FILE_PROTOCOL **root);
	EFI_STATUS file_open(File *dir, EFI_FILE_PROTOCOL **out, const CHAR16 *name, UINT64 mode,
			     UINT64 attributes);
	EFI_STATUS file_close(File *file);
	EFI_STATUS file_delete(File *file);
	EFI_STATUS file_read(File *file, UINTN *size, VOID *buffer);
	EFI_STATUS file_write(File *file, UINTN *size, const VOID *buffer);
	EFI_STATUS file_set_position(File *file, UINT64 position);
	EFI_STATUS file_get_info(File *file, const EFI_GUID *guid, UINTN *size, VOID *buffer);
	EFI_STATUS load_file(const EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN boot_policy, UINTN *size,
			     VOID *buffer);
	EFI_STATUS fixup(VOID *fdt, UINTN *size, UINT32 flags);

private:
	File *new_file(Volume *volume, bool directory, std::u16string name, UINT64 mode);
	bool check_open(File *file, const char *what);

	EFI_SYSTEM_TABLE system_{};
	EFI_BOOT_SERVICES boot_{};
	EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in_{};
	EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out_{};
	EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
	EFI_LOAD_FILE2_PROTOCOL load_file2_{};
	EFI_DT_FIXUP_PROTOCOL fixup_protocol_{};
	int key_event_ = 0; // its address is the WaitForKey event

	std::deque<Handle> handles_;
	std::deque<FileSystem> file_systems_;
	std::vector<std::unique_ptr<File>> files_;
	Handle *image_ = nullptr;
	Handle *initrd_handle_ = nullptr;

	Bytes load_options_;
	std::deque<EFI_INPUT_KEY> keys_;
	unsigned keys_exhausted_ = 0;
	std::vector<Segment> segments_;
	UINT8 attribute_ = EFI_LIGHTGRAY;

	std::vector<EFI_CONFIGURATION_TABLE> config_;
	std::vector<PageBlock> pages_;
	std::vector<VOID *> pool_;
	std::vector<VOID *> abandoned_; // memory whose release the firmware refused

	unsigned counts_[static_cast<int>(Svc::Count)] = {};
	std::map<std::pair<int, unsigned>, EFI_STATUS> faults_;
};

// UTF-16 text to 8-bit for assertions; the applications print ASCII only.
std::string narrow(std::u16string_view text);
std::u16string widen(std::string_view text);

} // namespace fakefw
