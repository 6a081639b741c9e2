#!/usr/bin/perl
# Builds a MaxMind DB country database (the "Country.mmdb" the core reads) from the legacy
# GeoIP country files of Debian's geoip-database package: GeoIP.dat (IPv4) and GeoIPv6.dat.
# Usage: legacy_to_mmdb.pl GeoIP.dat GeoIPv6.dat OUT.mmdb
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;
use Socket qw(inet_ntop AF_INET AF_INET6);

die "usage: $0 GeoIP.dat GeoIPv6.dat OUT.mmdb\n" unless @ARGV == 3;
my ($v4_path, $v6_path, $out_path) = @ARGV;

# Record values at or above this mark are leaves; the rest is the country id (legacy format).
my $COUNTRY_BEGIN = 16776960;

# Country ids of the legacy format, in libGeoIP's order.
my @CODES = qw(
    -- AP EU AD AE AF AG AI AL AM CW AO AQ AR AS AT AU AW AZ BA BB BD BE BF BG BH BI BJ BM BN BO
    BR BS BT BV BW BY BZ CA CC CD CF CG CH CI CK CL CM CN CO CR CU CV CX CY CZ DE DJ DK DM DO
    DZ EC EE EG EH ER ES ET FI FJ FK FM FO FR SX GA GB GD GE GF GH GI GL GM GN GP GQ GR GS GT
    GU GW GY HK HM HN HR HT HU ID IE IL IN IO IQ IR IS IT JM JO JP KE KG KH KI KM KN KP KR KW
    KY KZ LA LB LC LI LK LR LS LT LU LV LY MA MC MD MG MH MK ML MM MN MO MP MQ MR MS MT MU MV
    MW MX MY MZ NA NC NE NF NG NI NL NO NP NR NU NZ OM PA PE PF PG PH PK PL PM PN PR PS PT PW
    PY QA RE RO RU RW SA SB SC SD SE SG SH SI SJ SK SL SM SN SO SR ST SV SY SZ TC TD TF TG TH
    TJ TK TM TN TO TL TR TT TV TW TZ UA UG UM US UY UZ VA VC VE VG VI VN VU WF WS YE YT RS ZA
    ZM ME ZW A1 A2 O1 AX GG IM JE BL MF BQ SS O1
);
die "country table has " . scalar(@CODES) . " entries, want 256\n" unless @CODES == 256;
# Regions and markers that are no country: the legacy data uses them, a GEOIP rule cannot.
my %NOT_A_COUNTRY = map { $_ => 1 } qw(-- AP EU A1 A2 O1);

sub slurp {
    my ($path) = @_;
    open my $fh, '<:raw', $path or die "$path: $!\n";
    local $/;
    my $data = <$fh>;
    die "$path: empty\n" unless length $data;
    return $data;
}

# The legacy files end in 0xFFFFFF, an edition byte, and a "GEO-..." build line before it.
sub build_line {
    my ($data) = @_;
    my $tail = substr($data, -200);
    return $tail =~ /(GEO-\d+\w* \d{8} Build)/ ? $1 : 'unknown build';
}

# Walks the binary trie and calls $leaf->(bits, id) for every leaf.
sub walk {
    my ($data, $depth_max, $leaf) = @_;
    my $nodes = int(length($data) / 6);
    my @stack = ([0, '']);
    my $seen = 0;
    while (my $item = pop @stack) {
        my ($node, $bits) = @$item;
        die "corrupt trie: node $node out of range\n" if $node >= $nodes;
        die "corrupt trie: too deep\n" if length($bits) >= $depth_max;
        for my $side (1, 0) {
            my $rec = unpack('V', substr($data, $node * 6 + $side * 3, 3) . "\0");
            my $path = $bits . $side;
            if ($rec >= $COUNTRY_BEGIN) {
                $leaf->($path, $rec - $COUNTRY_BEGIN);
            } else {
                push @stack, [$rec, $path];
            }
        }
        die "corrupt trie: loop\n" if ++$seen > $nodes;
    }
}

sub network {
    my ($bits, $width) = @_;
    my $packed = pack('B*', $bits . ('0' x ($width - length $bits)));
    my $addr = inet_ntop($width == 32 ? AF_INET : AF_INET6, $packed);
    return "$addr/" . length($bits);
}

my $v4 = slurp($v4_path);
my $v6 = slurp($v6_path);
my $build = build_line($v4);

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version            => 6,
    record_size           => 24,
    database_type         => 'GeoLite2-Country',
    languages             => ['en'],
    description           => { en => "Country data from Debian geoip-database ($build)" },
    alias_ipv6_to_ipv4    => 1,
    map_key_type_callback => sub { { country => 'map', iso_code => 'utf8_string' }->{ $_[0] } },
);

my %count = (v4 => 0, v6 => 0);
my $insert = sub {
    my ($net, $id, $kind) = @_;
    my $code = $CODES[$id] // die "unknown country id $id\n";
    return if $NOT_A_COUNTRY{$code};
    $tree->insert_network($net, { country => { iso_code => $code } });
    $count{$kind}++;
};

walk($v4, 32, sub { $insert->(network($_[0], 32), $_[1], 'v4') });
walk($v6, 128, sub {
    my ($bits, $id) = @_;
    # IPv4 space inside IPv6 (::/80 and the aliased 6to4 and Teredo ranges) comes from GeoIP.dat.
    return if $bits =~ /^0{80}/ || substr('0' x 80, 0, length $bits) eq $bits;
    my $head = substr($bits . ('0' x 32), 0, 32);
    return if substr($head, 0, 16) eq '0010000000000010' || $head eq '0010000000000001' . '0' x 16;
    $insert->(network($bits, 128), $id, 'v6');
});
die "no IPv4 networks read\n" unless $count{v4} > 1000;
die "no IPv6 networks read\n" unless $count{v6} > 1000;

open my $out, '>:raw', "$out_path.tmp" or die "$out_path.tmp: $!\n";
$tree->write_tree($out);
close $out or die "$out_path.tmp: $!\n";
rename "$out_path.tmp", $out_path or die "$out_path: $!\n";
printf "%s: %d IPv4 and %d IPv6 networks, %s\n", $out_path, $count{v4}, $count{v6}, $build;
