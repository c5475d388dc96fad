// NTSTATUS values.
#pragma once
