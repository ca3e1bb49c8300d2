// The one place that names every manager's create function, in the order
// the managers are registered, started and listed. Add one line per manager,
// at its place in this order (StartAllManagers and "orch_list" follow it):
//   devmgr cfgmgr tmrmgr logger msgmgr event sysmgr conn dsl pvc rfc2684
//   security eth lan static bridge_vlan port_vlan webui wireless_ap
//   wireless_wds wireless_core wan pppox qos ddns upnp tr069 dhcprelay route
//   resolver sntp dhcpc wan2vlan dnsmasq_dhcps dhcps igmpproxy warranty
//   http_upgrade diagnostic igmpsnoop_bridge vpn captive_portal tr143 core
//   product
#include "bridge_vlan_orch.h"
#include "captive_portal_orch.h"
#include "config.h"
#include "conn_orch.h"
#include "devmgr.h"
#include "diagnostic/diagnostic_orch.h"
#include "dhcprelay_orch.h"
#include "ddns_orch.h"
#include "dhcps_orch.h"
#include "dnsmasq_dhcps_orch.h"
#include "dhcpc_orch.h"
#include "dsl_orch.h"
#include "event.h"
#include "logger.h"
#include "orch.h"
#include "product_orch.h"
#include "pvc_orch.h"
#include "pppox_orch.h"
#include "qos_orch.h"
#include "request.h"
#include "resolver_orch.h"
#include "rfc2684_orch.h"
#include "route_orch.h"
#include "sntp_orch.h"
#include "timer.h"
#include "tr143/tr143_orch.h"
#include "vpn_orch.h"
#include "security.h"
#include "eth_orch.h"
#include "igmpproxy_orch.h"
#include "upgrade_orch.h"
#include "lan_orch.h"
#include "static_orch.h"
#include "system_orch.h"
#include "tr069c_orch.h"
#include "upnp_orch.h"
#include "wan2vlan_orch.h"
#include "wanwe_orch.h"
#include "warranty_orch.h"
#include "webui_orch.h"
#include "wireless_ap_orch.h"
#include "wl_orch.h"

extern "C" uint32_t RegisterAllManagers(void) {
  OrchAddToList(CreateDeviceOrch());
  OrchAddToList(CreateConfigOrch());
  OrchAddToList(CreateTimerOrch());
  OrchAddToList(CreateLoggerOrch());
  OrchAddToList(CreateMessageOrch());
  OrchAddToList(CreateEventOrch());
  OrchAddToList(CreateSystemOrch());
  OrchAddToList(CreateConnOrch());
  OrchAddToList(CreateDSLOrch());
  OrchAddToList(CreatePVCOrch());
  OrchAddToList(CreateRFC2684Orch());
  OrchAddToList(CreateSecurityOrch());
  OrchAddToList(CreateEthOrch());
  OrchAddToList(CreateLANOrch());
  OrchAddToList(CreateStaticIPOrch());
  OrchAddToList(CreateBridgeVLANOrch());
  OrchAddToList(CreatePortVLANOrch());
  OrchAddToList(CreateWebUIOrch());
  OrchAddToList(CreateWirelessApOrch());
  OrchAddToList(CreateWirelessWdsOrch());
  OrchAddToList(CreateWirelessOrch());
  OrchAddToList(CreateWANWEOrch());
  OrchAddToList(CreatePPPoXOrch());
  OrchAddToList(CreateQoSOrch());
  OrchAddToList(CreateDDNSOrch());
  OrchAddToList(CreateUPnPOrch());
  OrchAddToList(CreateTR069ModuleOrch());
  OrchAddToList(CreateDHCPRelayOrch());
  OrchAddToList(CreateRouteOrch());
  OrchAddToList(CreateDNSMasqOrch());
  OrchAddToList(CreateSNTPOrch());
  OrchAddToList(CreateDHCPCOrch());
  OrchAddToList(CreateWAN2VLANOrch());
  OrchAddToList(CreateDnsmasqDhcpsOrch());
  OrchAddToList(CreateCoreDhcpsOrch());
  OrchAddToList(CreateIGMPProxyOrch());
  OrchAddToList(CreateWarrantyOrch());
  OrchAddToList(CreateHttpUpgradeOrch());
  OrchAddToList(CreateDiagnosticOrch());
  OrchAddToList(CreateIgmpSnoopBridgeOrch());
  OrchAddToList(CreateVpnOrch());
  OrchAddToList(CreateCaptivePortalOrch());
  OrchAddToList(CreateTR143Orch());
  OrchAddToList(CreateCoreOrch());
  OrchAddToList(CreateProductOrch());
  return 0;
}
