// Applies the image's own RELATIVE relocations. The images as built carry
// none, but a loader may place them anywhere, so the walk runs every time.

#include "image.h"

extern "C" EFI_STATUS self_relocate(UINTN base, const elf64_dyn* dynamic) {
  UINTN table = 0;
  UINTN table_size = 0;
  UINTN entry_size = 0;

  for (const elf64_dyn* d = dynamic; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_RELA:
        table = base + d->d_val;
        break;
      case DT_RELASZ:
        table_size = d->d_val;
        break;
      case DT_RELAENT:
        entry_size = d->d_val;
        break;
      default:
        break;
    }
  }

  if (table == 0 && entry_size == 0) return EFI_SUCCESS;
  if (table == 0 || entry_size == 0) return EFI_LOAD_ERROR;
  // Entries shorter than a Rela record would be read overlapping each other
  // and past the end of the table.
  if (entry_size < sizeof(elf64_rela)) return EFI_LOAD_ERROR;

  // Only whole entries are read; a ragged tail is not an entry.
  for (INTN left = static_cast<INTN>(table_size); left >= static_cast<INTN>(entry_size);
       left -= static_cast<INTN>(entry_size), table += entry_size) {
    const elf64_rela* rela = reinterpret_cast<const elf64_rela*>(table);
    if (static_cast<UINT32>(rela->r_info) != R_AARCH64_RELATIVE) continue;
    *reinterpret_cast<UINT64*>(base + rela->r_offset) =
        base + static_cast<UINT64>(rela->r_addend);
  }
  return EFI_SUCCESS;
}
