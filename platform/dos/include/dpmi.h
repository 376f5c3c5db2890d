// Host services of a 32-bit protected-mode DOS process, provided on a flat address space.
#pragma once

// Protected-mode interrupt vector record. The fields are pointer-sized on the host
// because an offset in the flat code segment is a host address.
struct dpmi_pm_vector {
  unsigned long size;
  unsigned long pm_offset;
  unsigned short pm_selector;
  unsigned short rm_offset;
  unsigned short rm_segment;
};

// Linear memory region record for locking and unlocking.
struct dpmi_mem_region {
  unsigned long handle;
  unsigned long size;
  unsigned long address;
};

// Get / Set Protected Mode Interrupt Vector. Return 0 (the system does not test them).
int dpmi_get_pm_vector(int vector, dpmi_pm_vector* record);
int dpmi_set_pm_vector(int vector, const dpmi_pm_vector* record);

// Get Segment Base Address: stores the selector's linear base (0 on the flat model).
int dpmi_get_segment_base(unsigned short selector, unsigned long* base);

// Lock / Unlock Linear Region: 0 on success, -1 on failure.
int dpmi_lock_region(const dpmi_mem_region* region);
int dpmi_unlock_region(const dpmi_mem_region* region);

// The program's own selectors.
unsigned short dpmi_code_selector();
unsigned short dpmi_data_selector();

// Data selector that stays valid at interrupt time; readable from code at any moment.
extern const unsigned short dpmi_interrupt_safe_ds;
