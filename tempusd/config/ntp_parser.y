/* The configuration grammar: builds the tree cfgt, statement by
 * statement, from the scanner's tokens. Nothing is applied here. */

%code requires {
#include "ntp_config.h"
}

%code {
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "ntp_findconfig.h"
#include "ntp_scanner.h"
#include "ntp_syslog.h"

// The parser's stacks start at 200 entries and grow up to 1000.
#define YYINITDEPTH 200
#define YYMAXDEPTH 1000
#define YYFREE std::free
#define YYMALLOC std::malloc

namespace {
void include_file(char *name);
void close_all_files();
}
}

%define parse.error custom
%define parse.trace

%union {
    char *String;
    double Double;
    int Integer;
    unsigned U_int;
    attr_val *Attr_val;
    attr_val_fifo *Attr_val_fifo;
    int_fifo *Int_fifo;
    string_fifo *String_fifo;
    address_node *Address_node;
    address_fifo *Address_fifo;
    setvar_node *Set_var;
    sim_node *Sim_node;
    sim_server_node *Sim_server;
    sim_server_fifo *Sim_server_fifo;
    void *Sim_script;
}

/* @KEYWORD_TOKENS@ */

%type <Integer>         access_control_flag
%type <Int_fifo>        ac_flag_list
%type <Address_node>    address
%type <Integer>         address_fam
%type <Address_fifo>    address_list
%type <Integer>         boolean
%type <Integer>         client_type
%type <Integer>         counter_set_keyword
%type <Int_fifo>        counter_set_list
%type <Attr_val>        crypto_command
%type <Attr_val_fifo>   crypto_command_list
%type <Integer>         crypto_str_keyword
%type <Attr_val>        discard_option
%type <Integer>         discard_option_keyword
%type <Attr_val_fifo>   discard_option_list
%type <Integer>         enable_disable
%type <Attr_val>        filegen_option
%type <Attr_val_fifo>   filegen_option_list
%type <Integer>         filegen_type
%type <Attr_val>        fudge_factor
%type <Integer>         fudge_factor_bool_keyword
%type <Integer>         fudge_factor_dbl_keyword
%type <Attr_val_fifo>   fudge_factor_list
%type <Attr_val_fifo>   integer_list_range
%type <Attr_val>        integer_list_range_elt
%type <Attr_val>        integer_range
%type <Int_fifo>        integer_list
%type <Integer>         interface_nic
%type <Address_node>    ip_address
%type <Integer>         link_nolink
%type <Attr_val>        log_config_command
%type <Attr_val_fifo>   log_config_list
%type <Integer>         misc_cmd_dbl_keyword
%type <Integer>         misc_cmd_str_keyword
%type <Integer>         misc_cmd_str_lcl_keyword
%type <Attr_val>        mru_option
%type <Integer>         mru_option_keyword
%type <Attr_val_fifo>   mru_option_list
%type <Integer>         nic_rule_class
%type <Integer>         nic_rule_action
%type <Double>          number
%type <Attr_val>        option
%type <Attr_val>        option_flag
%type <Integer>         option_flag_keyword
%type <Attr_val_fifo>   option_list
%type <Attr_val>        option_int
%type <Integer>         option_int_keyword
%type <Attr_val>        option_string
%type <Attr_val>        rlimit_option
%type <Integer>         rlimit_option_keyword
%type <Attr_val_fifo>   rlimit_option_list
%type <Integer>         stat
%type <Int_fifo>        stats_list
%type <String_fifo>     string_list
%type <Attr_val>        system_option
%type <Integer>         system_option_flag_keyword
%type <Integer>         system_option_local_flag_keyword
%type <Attr_val_fifo>   system_option_list
%type <Integer>         t_default_or_zero
%type <Integer>         tinker_option_keyword
%type <Attr_val>        tinker_option
%type <Attr_val_fifo>   tinker_option_list
%type <Attr_val>        tos_option
%type <Integer>         tos_option_dbl_keyword
%type <Integer>         tos_option_int_keyword
%type <Attr_val_fifo>   tos_option_list
%type <Attr_val>        trap_option
%type <Attr_val_fifo>   trap_option_list
%type <Integer>         unpeer_keyword
%type <Set_var>         variable_assign

/* Simulator section */
%type <Attr_val>        sim_init_statement
%type <Attr_val_fifo>   sim_init_statement_list
%type <Integer>         sim_init_keyword
%type <Sim_server_fifo> sim_server_list
%type <Sim_server>      sim_server
%type <Double>          sim_server_offset
%type <Address_node>    sim_server_name
%type <Sim_script>      sim_act
%type <Attr_val_fifo>   sim_act_list
%type <Integer>         sim_act_keyword
%type <Attr_val_fifo>   sim_act_stmt_list
%type <Attr_val>        sim_act_stmt

/* What error recovery throws away is freed. */
%destructor { std::free($$); } <String>
%destructor { destroy_attr_val_fifo($$); } <Attr_val_fifo>
%destructor { destroy_int_fifo($$); } <Int_fifo>
%destructor { destroy_string_fifo($$); } <String_fifo>
%destructor { destroy_address_node($$); } <Address_node>
%destructor { destroy_address_fifo($$); } <Address_fifo>
%destructor { std::free($$->var); std::free($$->val); std::free($$); } <Set_var>
%destructor {
    if ($$ != nullptr) {
        attr_val_fifo *one = append_gen_fifo<attr_val>(nullptr, $$);
        destroy_attr_val_fifo(one);
    }
} <Attr_val>

%%

configuration
	:	command_list
	;

command_list
	:	command_list command T_EOC
	|	command T_EOC
	|	error T_EOC
		{
			/* The faulty command up to its end is skipped; what it
			 * built so far stays in the tree. */
			msyslog(LOG_ERR, "syntax error in %s line %d, column %d",
				ip_file != nullptr ? ip_file->fname : "",
				ip_file != nullptr ? ip_file->err_line_no : 0,
				ip_file != nullptr ? ip_file->err_col_no : 0);
		}
	;

command
	:	%empty
	|	server_command
	|	unpeer_command
	|	other_mode_command
	|	authentication_command
	|	monitoring_command
	|	access_control_command
	|	orphan_mode_command
	|	fudge_command
	|	rlimit_command
	|	system_option_command
	|	tinker_command
	|	miscellaneous_command
	|	simulate_command
	;

/* Associations */

server_command
	:	client_type address option_list
		{
			peer_node *my_node = create_peer_node($1, $2, $3);
			if (my_node != nullptr)
				APPEND_G_FIFO(cfgt.peers, my_node);
		}
	;

client_type
	:	T_Server
	|	T_Pool
	|	T_Peer
	|	T_Broadcast
	|	T_Manycastclient
	;

address
	:	ip_address
	|	address_fam T_String
			{ $$ = create_address_node($2, $1); }
	;

ip_address
	:	T_String
			{ $$ = create_address_node($1, AF_UNSPEC); }
	;

address_fam
	:	T_Ipv4_flag
			{ $$ = AF_INET; }
	|	T_Ipv6_flag
			{ $$ = AF_INET6; }
	;

option_list
	:	%empty
			{ $$ = nullptr; }
	|	option_list option
		{
			$$ = $1;
			APPEND_G_FIFO($$, $2);
		}
	;

option
	:	option_flag
	|	option_int
	|	option_string
	;

option_flag
	:	option_flag_keyword
			{ $$ = create_attr_ival(T_Flag, $1); }
	;

option_flag_keyword
	:	T_Autokey
	|	T_Burst
	|	T_Iburst
	|	T_Noselect
	|	T_Preempt
	|	T_Prefer
	|	T_True
	|	T_Xleave
	;

option_int
	:	option_int_keyword T_Integer
			{ $$ = create_attr_ival($1, $2); }
	|	option_int_keyword T_U_int
			{ $$ = create_attr_uval($1, $2); }
	;

option_int_keyword
	:	T_Key
	|	T_Minpoll
	|	T_Maxpoll
	|	T_Mode
	|	T_Ttl
	|	T_Version
	;

option_string
	:	T_Ident T_String
			{ $$ = create_attr_sval($1, $2); }
	;

unpeer_command
	:	unpeer_keyword address
		{
			unpeer_node *my_node = create_unpeer_node($2);
			if (my_node != nullptr)
				APPEND_G_FIFO(cfgt.unpeers, my_node);
		}
	;

unpeer_keyword
	:	T_Unconfig
	|	T_Unpeer
	;

/* Broadcast, manycast and multicast */

other_mode_command
	:	T_Broadcastclient
			{ cfgt.broadcastclient = 1; }
	|	T_Manycastserver address_list
			{ CONCAT_G_FIFOS(cfgt.manycastserver, $2); }
	|	T_Multicastclient address_list
			{ CONCAT_G_FIFOS(cfgt.multicastclient, $2); }
	;

/* Authentication */

authentication_command
	:	T_Automax T_Integer
		{
			attr_val *atrv = create_attr_ival($1, $2);
			APPEND_G_FIFO(cfgt.vars, atrv);
		}
	|	T_ControlKey T_Integer
			{ cfgt.auth.control_key = $2; }
	|	T_Crypto crypto_command_list
		{
			cfgt.auth.cryptosw++;
			CONCAT_G_FIFOS(cfgt.auth.crypto_cmd_list, $2);
		}
	|	T_Keys T_String
		{
			std::free(cfgt.auth.keys);
			cfgt.auth.keys = $2;
		}
	|	T_Keysdir T_String
		{
			std::free(cfgt.auth.keysdir);
			cfgt.auth.keysdir = $2;
		}
	|	T_Requestkey T_Integer
			{ cfgt.auth.request_key = $2; }
	|	T_Revoke T_Integer
			{ cfgt.auth.revoke = $2; }
	|	T_Trustedkey integer_list_range
		{
			/* A later trustedkey statement replaces the list. */
			destroy_attr_val_fifo(cfgt.auth.trusted_key_list);
			cfgt.auth.trusted_key_list = $2;
		}
	|	T_NtpSignDsocket T_String
		{
			std::free(cfgt.auth.ntp_signd_socket);
			cfgt.auth.ntp_signd_socket = $2;
		}
	;

crypto_command_list
	:	%empty
			{ $$ = nullptr; }
	|	crypto_command_list crypto_command
		{
			$$ = $1;
			if ($2 != nullptr)
				APPEND_G_FIFO($$, $2);
		}
	;

crypto_command
	:	crypto_str_keyword T_String
			{ $$ = create_attr_sval($1, $2); }
	|	T_Revoke T_Integer
		{
			$$ = nullptr;
			cfgt.auth.revoke = $2;
			msyslog(LOG_WARNING,
				"'crypto revoke %d' is deprecated, "
				"please use 'revoke %d' instead.",
				cfgt.auth.revoke, cfgt.auth.revoke);
		}
	;

crypto_str_keyword
	:	T_Host
	|	T_Ident
	|	T_Pw
	|	T_Randfile
	|	T_Digest
	;

/* Monitoring */

monitoring_command
	:	T_Statistics stats_list
			{ CONCAT_G_FIFOS(cfgt.stats_list, $2); }
	|	T_Statsdir T_String
		{
			if (input_from_file) {
				std::free(cfgt.stats_dir);
				cfgt.stats_dir = $2;
			} else {
				std::free($2);
				yyerror("statsdir remote configuration ignored");
			}
		}
	|	T_Filegen stat filegen_option_list
		{
			filegen_node *fgn = create_filegen_node($2, $3);
			APPEND_G_FIFO(cfgt.filegen_opts, fgn);
		}
	;

stats_list
	:	stats_list stat
		{
			$$ = $1;
			APPEND_G_FIFO($$, create_int_node($2));
		}
	|	stat
		{
			$$ = nullptr;
			APPEND_G_FIFO($$, create_int_node($1));
		}
	;

stat
	:	T_Clockstats
	|	T_Cryptostats
	|	T_Loopstats
	|	T_Peerstats
	|	T_Rawstats
	|	T_Sysstats
	|	T_Timingstats
	|	T_Protostats
	;

filegen_option_list
	:	%empty
			{ $$ = nullptr; }
	|	filegen_option_list filegen_option
		{
			$$ = $1;
			APPEND_G_FIFO($$, $2);
		}
	;

filegen_option
	:	T_File T_String
		{
			if (input_from_file) {
				$$ = create_attr_sval($1, $2);
			} else {
				$$ = nullptr;
				std::free($2);
				yyerror("filegen file remote config ignored");
			}
		}
	|	T_Type filegen_type
		{
			if (input_from_file) {
				$$ = create_attr_ival($1, $2);
			} else {
				$$ = nullptr;
				yyerror("filegen type remote config ignored");
			}
		}
	|	link_nolink
		{
			if (input_from_file) {
				$$ = create_attr_ival(T_Flag, $1);
			} else {
				$$ = nullptr;
				if (T_Link == $1)
					yyerror("filegen link remote config ignored");
				else
					yyerror("filegen nolink remote config ignored");
			}
		}
	|	enable_disable
			{ $$ = create_attr_ival(T_Flag, $1); }
	;

link_nolink
	:	T_Link
	|	T_Nolink
	;

enable_disable
	:	T_Enable
	|	T_Disable
	;

filegen_type
	:	T_None
	|	T_Pid
	|	T_Day
	|	T_Week
	|	T_Month
	|	T_Year
	|	T_Age
	;

/* Access control */

access_control_command
	:	T_Discard discard_option_list
			{ CONCAT_G_FIFOS(cfgt.discard_opts, $2); }
	|	T_Mru mru_option_list
			{ CONCAT_G_FIFOS(cfgt.mru_opts, $2); }
	|	T_Restrict address ac_flag_list
		{
			restrict_node *rn = create_restrict_node($2, nullptr, $3,
						ip_file->prev_token_line_no);
			APPEND_G_FIFO(cfgt.restrict_opts, rn);
		}
	|	T_Restrict ip_address T_Mask ip_address ac_flag_list
		{
			restrict_node *rn = create_restrict_node($2, $4, $5,
						ip_file->prev_token_line_no);
			APPEND_G_FIFO(cfgt.restrict_opts, rn);
		}
	|	T_Restrict T_Default ac_flag_list
		{
			restrict_node *rn = create_restrict_node(nullptr, nullptr, $3,
						ip_file->prev_token_line_no);
			APPEND_G_FIFO(cfgt.restrict_opts, rn);
		}
	|	T_Restrict T_Ipv4_flag T_Default ac_flag_list
		{
			restrict_node *rn = create_restrict_node(
				create_address_node(estrdup("0.0.0.0"), AF_INET),
				create_address_node(estrdup("0.0.0.0"), AF_INET),
				$4, ip_file->prev_token_line_no);
			APPEND_G_FIFO(cfgt.restrict_opts, rn);
		}
	|	T_Restrict T_Ipv6_flag T_Default ac_flag_list
		{
			restrict_node *rn = create_restrict_node(
				create_address_node(estrdup("::"), AF_INET6),
				create_address_node(estrdup("::"), AF_INET6),
				$4, ip_file->prev_token_line_no);
			APPEND_G_FIFO(cfgt.restrict_opts, rn);
		}
	|	T_Restrict T_Source ac_flag_list
		{
			restrict_node *rn;
			APPEND_G_FIFO($3, create_int_node($2));
			rn = create_restrict_node(nullptr, nullptr, $3,
						ip_file->prev_token_line_no);
			APPEND_G_FIFO(cfgt.restrict_opts, rn);
		}
	;

ac_flag_list
	:	%empty
			{ $$ = nullptr; }
	|	ac_flag_list access_control_flag
		{
			$$ = $1;
			APPEND_G_FIFO($$, create_int_node($2));
		}
	;

access_control_flag
	:	T_Flake
	|	T_Ignore
	|	T_Kod
	|	T_Mssntp
	|	T_Limited
	|	T_Lowpriotrap
	|	T_Nomodify
	|	T_Nomrulist
	|	T_Nopeer
	|	T_Noquery
	|	T_Noserve
	|	T_Notrap
	|	T_Notrust
	|	T_Ntpport
	|	T_Version
	;

discard_option_list
	:	discard_option_list discard_option
		{
			$$ = $1;
			APPEND_G_FIFO($$, $2);
		}
	|	discard_option
		{
			$$ = nullptr;
			APPEND_G_FIFO($$, $1);
		}
	;

discard_option
	:	discard_option_keyword T_Integer
			{ $$ = create_attr_ival($1, $2); }
	;

discard_option_keyword
	:	T_Average
	|	T_Minimum
	|	T_Monitor
	;

mru_option_list
	:	mru_option_list mru_option
		{
			$$ = $1;
			APPEND_G_FIFO($$, $2);
		}
	|	mru_option
		{
			$$ = nullptr;
			APPEND_G_FIFO($$, $1);
		}
	;

mru_option
	:	mru_option_keyword T_Integer
			{ $$ = create_attr_ival($1, $2); }
	;

mru_option_keyword
	:	T_Incalloc
	|	T_Incmem
	|	T_Initalloc
	|	T_Initmem
	|	T_Maxage
	|	T_Maxdepth
	|	T_Maxmem
	|	T_Mindepth
	;

/* Orphan mode and the other tos options */

orphan_mode_command
	:	T_Tos tos_option_list
			{ CONCAT_G_FIFOS(cfgt.orphan_cmds, $2); }
	;

tos_option_list
	:	tos_option_list tos_option
		{
			$$ = $1;
			APPEND_G_FIFO($$, $2);
		}
	|	tos_option
		{
			$$ = nullptr;
			APPEND_G_FIFO($$, $1);
		}
	;

tos_option
	:	tos_option_int_keyword T_Integer
			{ $$ = create_attr_dval($1, (double)$2); }
	|	tos_option_dbl_keyword number
			{ $$ = create_attr_dval($1, $2); }
	|	T_Cohort boolean
			{ $$ = create_attr_dval($1, (double)$2); }
	;

tos_option_int_keyword
	:	T_Ceiling
	|	T_Floor
	|	T_Orphan
	|	T_Orphanwait
	|	T_Minsane
	|	T_Beacon
	;

tos_option_dbl_keyword
	:	T_Mindist
	|	T_Maxdist
	|	T_Minclock
	|	T_Maxclock
	;

/* Reference-clock fudge values */

fudge_command
	:	T_Fudge address fudge_factor_list
		{
			addr_opts_node *aon = create_addr_opts_node($2, $3);
			APPEND_G_FIFO(cfgt.fudge, aon);
		}
	;

fudge_factor_list
	:	fudge_factor_list fudge_factor
		{
			$$ = $1;
			APPEND_G_FIFO($$, $2);
		}
	|	fudge_factor
		{
			$$ = nullptr;
			APPEND_G_FIFO($$, $1);
		}
	;

fudge_factor
	:	fudge_factor_dbl_keyword number
			{ $$ = create_attr_dval($1, $2); }
	|	fudge_factor_bool_keyword boolean
			{ $$ = create_attr_ival($1, $2); }
	|	T_Stratum T_Integer
			{ $$ = create_attr_ival($1, $2); }
	|	T_Abbrev T_String
			{ $$ = create_attr_sval($1, $2); }
	|	T_Refid T_String
			{ $$ = create_attr_sval($1, $2); }
	;

fudge_factor_dbl_keyword
	:	T_Time1
	|	T_Time2
	;

fudge_factor_bool_keyword
	:	T_Flag1
	|	T_Flag2
	|	T_Flag3
	|	T_Flag4
	;

/* Resource limits */

rlimit_command
	:	T_Rlimit rlimit_option_list
			{ CONCAT_G_FIFOS(cfgt.rlimit, $2); }
	;

rlimit_option_list
	:	rlimit_option_list rlimit_option
		{
			$$ = $1;
			APPEND_G_FIFO($$, $2);
		}
	|	rlimit_option
		{
			$$ = nullptr;
			APPEND_G_FIFO($$, $1);
		}
	;

rlimit_option
	:	rlimit_option_keyword T_Integer
			{ $$ = create_attr_ival($1, $2); }
	;

rlimit_option_keyword
	:	T_Memlock
	|	T_Stacksize
	|	T_Filenum
	;

/* Enable and disable */

system_option_command
	:	T_Enable system_option_list
			{ CONCAT_G_FIFOS(cfgt.enable_opts, $2); }
	|	T_Disable system_option_list
			{ CONCAT_G_FIFOS(cfgt.disable_opts, $2); }
	;

system_option_list
	:	system_option_list system_option
		{
			$$ = $1;
			APPEND_G_FIFO($$, $2);
		}
	|	system_option
		{
			$$ = nullptr;
			APPEND_G_FIFO($$, $1);
		}
	;

system_option
	:	system_option_flag_keyword
			{ $$ = create_attr_ival(T_Flag, $1); }
	|	system_option_local_flag_keyword
		{
			if (input_from_file) {
				$$ = create_attr_ival(T_Flag, $1);
			} else {
				char err_str[128];

				$$ = nullptr;
				std::snprintf(err_str, sizeof(err_str),
					 "enable/disable %s remote configuration ignored",
					 keyword($1));
				yyerror(err_str);
			}
		}
	;

system_option_flag_keyword
	:	T_Auth
	|	T_Bclient
	|	T_Calibrate
	|	T_Kernel
	|	T_Monitor
	|	T_Ntp
	;

system_option_local_flag_keyword
	:	T_Mode7
	|	T_Stats
	;

/* Clock discipline options */

tinker_command
	:	T_Tinker tinker_option_list
			{ CONCAT_G_FIFOS(cfgt.tinker, $2); }
	;

tinker_option_list
	:	tinker_option_list tinker_option
		{
			$$ = $1;
			APPEND_G_FIFO($$, $2);
		}
	|	tinker_option
		{
			$$ = nullptr;
			APPEND_G_FIFO($$, $1);
		}
	;

tinker_option
	:	tinker_option_keyword number
			{ $$ = create_attr_dval($1, $2); }
	;

tinker_option_keyword
	:	T_Allan
	|	T_Dispersion
	|	T_Freq
	|	T_Huffpuff
	|	T_Panic
	|	T_Step
	|	T_Stepout
	|	T_Tick
	;

/* Everything else */

miscellaneous_command
	:	interface_command
	|	reset_command
	|	misc_cmd_dbl_keyword number
		{
			attr_val *av = create_attr_dval($1, $2);
			APPEND_G_FIFO(cfgt.vars, av);
		}
	|	misc_cmd_str_keyword T_String
		{
			attr_val *av = create_attr_sval($1, $2);
			APPEND_G_FIFO(cfgt.vars, av);
		}
	|	misc_cmd_str_lcl_keyword T_String
		{
			if (input_from_file) {
				attr_val *av = create_attr_sval($1, $2);
				APPEND_G_FIFO(cfgt.vars, av);
			} else {
				char error_text[64];

				std::free($2);
				std::snprintf(error_text, sizeof(error_text),
					 "%s remote config ignored", keyword($1));
				yyerror(error_text);
			}
		}
	|	T_Includefile T_String command
			{ include_file($2); }
	|	T_End
			{ close_all_files(); }
	|	T_Driftfile drift_parm
	|	T_Logconfig log_config_list
			{ CONCAT_G_FIFOS(cfgt.logconfig, $2); }
	|	T_Phone string_list
			{ CONCAT_G_FIFOS(cfgt.phone, $2); }
	|	T_Setvar variable_assign
			{ APPEND_G_FIFO(cfgt.setvar, $2); }
	|	T_Trap ip_address trap_option_list
		{
			addr_opts_node *aon = create_addr_opts_node($2, $3);
			APPEND_G_FIFO(cfgt.trap, aon);
		}
	|	T_Ttl integer_list
			{ CONCAT_G_FIFOS(cfgt.ttl, $2); }
	;

misc_cmd_dbl_keyword
	:	T_Broadcastdelay
	|	T_Nonvolatile
	|	T_Tick
	;

misc_cmd_str_keyword
	:	T_Ident
	|	T_Leapfile
	|	T_Pidfile
	;

misc_cmd_str_lcl_keyword
	:	T_Logfile
	|	T_Saveconfigdir
	;

drift_parm
	:	T_String
		{
			attr_val *av = create_attr_sval(T_Driftfile, $1);
			APPEND_G_FIFO(cfgt.vars, av);
		}
	|	T_String T_Double
		{
			attr_val *av = create_attr_sval(T_Driftfile, $1);
			APPEND_G_FIFO(cfgt.vars, av);
			av = create_attr_dval(T_WanderThreshold, $2);
			APPEND_G_FIFO(cfgt.vars, av);
		}
	|	%empty
		{
			attr_val *av = create_attr_sval(T_Driftfile, estrdup(""));
			APPEND_G_FIFO(cfgt.vars, av);
		}
	;

variable_assign
	:	T_String '=' T_String t_default_or_zero
			{ $$ = create_setvar_node($1, $3, $4); }
	;

t_default_or_zero
	:	T_Default
	|	%empty
			{ $$ = 0; }
	;

trap_option_list
	:	%empty
			{ $$ = nullptr; }
	|	trap_option_list trap_option
		{
			$$ = $1;
			APPEND_G_FIFO($$, $2);
		}
	;

trap_option
	:	T_Port T_Integer
			{ $$ = create_attr_ival($1, $2); }
	|	T_Interface ip_address
		{
			$$ = create_attr_sval($1, estrdup($2->address));
			destroy_address_node($2);
		}
	;

log_config_list
	:	log_config_list log_config_command
		{
			$$ = $1;
			APPEND_G_FIFO($$, $2);
		}
	|	log_config_command
		{
			$$ = nullptr;
			APPEND_G_FIFO($$, $1);
		}
	;

log_config_command
	:	T_String
		{
			char prefix = $1[0];
			const char *type = $1 + 1;

			if (prefix != '+' && prefix != '-' && prefix != '=') {
				type = $1;
				prefix = '=';
			}
			$$ = create_attr_sval(prefix, estrdup(type));
			std::free($1);
		}
	;

interface_command
	:	interface_nic nic_rule_action nic_rule_class
		{
			nic_rule_node *nrn = create_nic_rule_node($3, nullptr, $2);
			APPEND_G_FIFO(cfgt.nic_rules, nrn);
		}
	|	interface_nic nic_rule_action T_String
		{
			nic_rule_node *nrn = create_nic_rule_node(0, $3, $2);
			APPEND_G_FIFO(cfgt.nic_rules, nrn);
		}
	;

interface_nic
	:	T_Interface
	|	T_Nic
	;

nic_rule_class
	:	T_All
	|	T_Ipv4
	|	T_Ipv6
	|	T_Wildcard
	;

nic_rule_action
	:	T_Listen
	|	T_Ignore
	|	T_Drop
	;

reset_command
	:	T_Reset counter_set_list
			{ CONCAT_G_FIFOS(cfgt.reset_counters, $2); }
	;

counter_set_list
	:	counter_set_list counter_set_keyword
		{
			$$ = $1;
			APPEND_G_FIFO($$, create_int_node($2));
		}
	|	counter_set_keyword
		{
			$$ = nullptr;
			APPEND_G_FIFO($$, create_int_node($1));
		}
	;

counter_set_keyword
	:	T_Allpeers
	|	T_Auth
	|	T_Ctl
	|	T_Io
	|	T_Mem
	|	T_Sys
	|	T_Timer
	;

/* Lists of numbers, addresses and strings */

integer_list
	:	integer_list T_Integer
		{
			$$ = $1;
			APPEND_G_FIFO($$, create_int_node($2));
		}
	|	T_Integer
		{
			$$ = nullptr;
			APPEND_G_FIFO($$, create_int_node($1));
		}
	;

integer_list_range
	:	integer_list_range integer_list_range_elt
		{
			$$ = $1;
			APPEND_G_FIFO($$, $2);
		}
	|	integer_list_range_elt
		{
			$$ = nullptr;
			APPEND_G_FIFO($$, $1);
		}
	;

integer_list_range_elt
	:	T_Integer
			{ $$ = create_attr_ival('i', $1); }
	|	integer_range
	;

integer_range
	:	'(' T_Integer T_Ellipsis T_Integer ')'
			{ $$ = create_attr_rangeval('-', $2, $4); }
	;

string_list
	:	string_list T_String
		{
			$$ = $1;
			APPEND_G_FIFO($$, create_string_node($2));
		}
	|	T_String
		{
			$$ = nullptr;
			APPEND_G_FIFO($$, create_string_node($1));
		}
	;

address_list
	:	address_list address
		{
			$$ = $1;
			APPEND_G_FIFO($$, $2);
		}
	|	address
		{
			$$ = nullptr;
			APPEND_G_FIFO($$, $1);
		}
	;

boolean
	:	T_Integer
		{
			if ($1 != 0 && $1 != 1) {
				yyerror("Integer value is not boolean (0 or 1). Assuming 1");
				$$ = 1;
			} else {
				$$ = $1;
			}
		}
	|	T_True	{ $$ = 1; }
	|	T_False	{ $$ = 0; }
	;

number
	:	T_Integer	{ $$ = (double)$1; }
	|	T_Double
	;

/* The simulator section: parsed, never applied */

simulate_command
	:	sim_conf_start '{' sim_init_statement_list sim_server_list '}'
		{
			sim_node *sn = create_sim_node($3, $4);
			APPEND_G_FIFO(cfgt.sim_details, sn);
			/* Back to newlines ending commands. */
			old_config_style = 1;
		}
	;

/* Semicolons end the section's statements. */
sim_conf_start
	:	T_Simulate
			{ old_config_style = 0; }
	;

sim_init_statement_list
	:	sim_init_statement_list sim_init_statement T_EOC
		{
			$$ = $1;
			APPEND_G_FIFO($$, $2);
		}
	|	sim_init_statement T_EOC
		{
			$$ = nullptr;
			APPEND_G_FIFO($$, $1);
		}
	;

sim_init_statement
	:	sim_init_keyword '=' number
			{ $$ = create_attr_dval($1, $3); }
	;

sim_init_keyword
	:	T_Beep_Delay
	|	T_Sim_Duration
	;

sim_server_list
	:	sim_server_list sim_server
		{
			$$ = $1;
			APPEND_G_FIFO($$, $2);
		}
	|	sim_server
		{
			$$ = nullptr;
			APPEND_G_FIFO($$, $1);
		}
	;

sim_server
	:	sim_server_name '{' sim_server_offset sim_act_list '}'
			{ $$ = create_sim_server($1, $3, $4); }
	;

sim_server_offset
	:	T_Server_Offset '=' number T_EOC
			{ $$ = $3; }
	;

sim_server_name
	:	T_Server '=' address
			{ $$ = $3; }
	;

sim_act_list
	:	sim_act_list sim_act
		{
			$$ = $1;
			if ($2 != nullptr)
				std::free($2);
		}
	|	sim_act
		{
			$$ = nullptr;
			if ($1 != nullptr)
				std::free($1);
		}
	;

sim_act
	:	T_Duration '=' number '{' sim_act_stmt_list '}'
			{ $$ = create_sim_script_info($3, $5); }
	;

sim_act_stmt_list
	:	sim_act_stmt_list sim_act_stmt T_EOC
		{
			$$ = $1;
			APPEND_G_FIFO($$, $2);
		}
	|	sim_act_stmt T_EOC
		{
			$$ = nullptr;
			APPEND_G_FIFO($$, $1);
		}
	;

sim_act_stmt
	:	sim_act_keyword '=' number
			{ $$ = create_attr_dval($1, $3); }
	;

sim_act_keyword
	:	T_Freq_Offset
	|	T_Wander
	|	T_Jitter
	|	T_Prop_Delay
	|	T_Proc_Delay
	;

%%

namespace {

// The grammar's name of a symbol as diagnostics show it.
const char *symbol_text(yysymbol_kind_t kind)
{
    switch (kind) {
    case YYSYMBOL_YYEOF:
        return "$end";
    case YYSYMBOL_YYerror:
        return "error";
    case YYSYMBOL_YYUNDEF:
        return "$undefined";
    default:
        return yysymbol_name(kind);
    }
}

// The included text follows the statement's line: by the time this runs,
// the end of that line has been read.
void include_file(char *name)
{
    if (!input_from_file) {
        yyerror("remote includefile ignored");
    } else if (curr_include_level >= MAXINCLUDELEVEL) {
        std::fprintf(stderr, "getconfig: Maximum include file level exceeded.\n");
        msyslog(LOG_ERR, "getconfig: Maximum include file level exceeded.");
    } else {
        const char *path = FindConfig(name);
        FILE_INFO *fi = F_OPEN(path, "r");
        if (fi == nullptr) {
            std::fprintf(stderr, "getconfig: Couldn't open <%s>\n", path);
            msyslog(LOG_ERR, "getconfig: Couldn't open <%s>", path);
        } else {
            fp[++curr_include_level] = fi;
            ip_file = fi;
        }
    }
    std::free(name);
}

// Nothing after the end statement is read; in run-time text no file is
// open and this does nothing.
void close_all_files()
{
    if (input_from_file) {
        lex_drain_stack();
    }
}

} // namespace

const char *token_name(int token)
{
    if (token == YYEOF) {
        return "$end";
    }
    if (token == YYerror) {
        return "error";
    }
    if (token < 0 || token > YYMAXUTOK) {
        return "$undefined";
    }
    return symbol_text(YYTRANSLATE(token));
}

// Reports an unexpected token with up to four tokens that would have been
// accepted (none when there are more).
static int yyreport_syntax_error(const yypcontext_t *ctx)
{
    enum { ARGS_MAX = 4 };
    yysymbol_kind_t expected[ARGS_MAX];
    char msg[512];
    const int n = yypcontext_expected_tokens(ctx, expected, ARGS_MAX);
    if (n < 0) {
        return n;
    }
    int len = std::snprintf(msg, sizeof(msg), "syntax error, unexpected %s",
                            symbol_text(yypcontext_token(ctx)));
    for (int i = 0; i < n && len > 0 && static_cast<size_t>(len) < sizeof(msg); ++i) {
        len += std::snprintf(msg + len, sizeof(msg) - len, "%s %s", i == 0 ? ", expecting" : " or",
                             symbol_text(expected[i]));
    }
    yyerror(msg);
    return 0;
}

void yyerror(const char *msg)
{
    int line = 0;
    int col = 0;
    if (ip_file != nullptr) {
        ip_file->err_line_no = ip_file->prev_token_line_no;
        ip_file->err_col_no = ip_file->prev_token_col_no;
        line = ip_file->err_line_no;
        col = ip_file->err_col_no;
    }
    msyslog(LOG_ERR, "line %d column %d %s", line, col, msg);
    if (!input_from_file) {
        const int space = static_cast<int>(sizeof(remote_config.err_msg)) - remote_config.err_pos;
        if (space > 1) {
            const int n = std::snprintf(remote_config.err_msg + remote_config.err_pos,
                                        static_cast<size_t>(space), "column %d %s", col, msg);
            if (n > 0) {
                remote_config.err_pos += n < space ? n : space - 1;
            }
        }
        remote_config.no_errors++;
    }
}
