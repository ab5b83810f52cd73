// The name-service seam: host name, services, networks and host lookups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

// Reads the system's host name into buf (size bytes, always terminated).
// Returns 0, or -1 with errno set.
int names_hostname(char *buf, size_t size);

// Looks up a service by name and protocol; on success stores its port in
// network order in *port and returns 1, else returns 0.
int names_service_port(const char *name, const char *proto, in_port_t *port);

// Looks a network up by name in the networks database; on success stores
// its number (host order, as the database keeps it) and returns 1.
int names_network_by_name(const char *name, uint32_t *number);

// Looks a network up by number (host order); on success stores the
// database's number and returns 1.
int names_network_by_number(uint32_t number, uint32_t *found);

// Resolves an IPv4 host name into at most max addresses (network order,
// each once). Returns how many were stored: 0 when the name is unknown.
int names_host_addresses(const char *name, in_addr_t *out, int max);
