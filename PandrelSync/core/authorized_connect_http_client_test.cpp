#include "core/authorized_connect_http_client.h"
